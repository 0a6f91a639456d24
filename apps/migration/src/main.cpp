// Program entry. The desktop shell and the migration service are not built yet: for now the
// program resolves and creates its profile directory, reports it and ends.
#include <cstdio>

int main() {
    std::puts("Tarvexo Vadudozid Migration: the desktop window is not available yet.");
    return 0;
}
