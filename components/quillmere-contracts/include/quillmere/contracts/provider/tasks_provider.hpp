#pragma once

#include <optional>
#include <string>
#include <vector>

#include "quillmere/contracts/provider/item_records.hpp"
#include "quillmere/contracts/provider/provider_task.hpp"

namespace quillmere::contracts::provider {

// Task lists and tasks, reached through AccountProvider::as_tasks. A task crosses as an
// iCalendar text holding its VTODO, whose UID is the task's.
class TasksProvider {
  public:
    virtual ~TasksProvider() = default;

    virtual ProviderTask<std::vector<RemoteTaskList>> list_task_lists() = 0;
    // What the last listing found on another server and left out (nothing by default).
    virtual CollectionsElsewhere<RemoteTaskList> task_lists_elsewhere() const { return {}; }
    virtual ProviderTask<ItemChanges<RemoteTask>> list_tasks(
        RemoteRef task_list, std::optional<std::string> checkpoint) = 0;
    virtual ProviderTask<std::string> export_task(RemoteRef task) = 0;
    virtual ProviderTask<ImportReceipt> import_task(RemoteRef task_list, std::string ical) = 0;
    // A provider whose server cannot represent a property of the VTODO refuses the write.
    virtual ProviderTask<RemoteRef> save_task(RemoteRef task_list, std::string ical,
                                              std::optional<RemoteRef> existing) = 0;
    virtual ProviderTask<void> delete_task(RemoteRef task) = 0;

  protected:
    TasksProvider() = default;
    TasksProvider(const TasksProvider&) = delete;
    TasksProvider& operator=(const TasksProvider&) = delete;
};

}  // namespace quillmere::contracts::provider
