// Dutch number, size and date forms, all through Intl with "nl".

const counts = new Intl.NumberFormat("nl");
const decimals = new Intl.NumberFormat("nl", { maximumFractionDigits: 1 });
const units = ["B", "KB", "MB", "GB"] as const;

export function formatCount(value: number): string {
  return counts.format(value);
}

export function formatSize(bytes: number): string {
  let value = bytes;
  let unit = 0;
  while (value >= 1024 && unit < 3) {
    value /= 1024;
    unit += 1;
  }
  return `${decimals.format(value)} ${units[unit]}`;
}

const dayFormat = new Intl.DateTimeFormat("nl", {
  day: "numeric",
  month: "long",
  year: "numeric",
});
const retryFormat = new Intl.DateTimeFormat("nl", {
  day: "numeric",
  month: "short",
  hour: "2-digit",
  minute: "2-digit",
  second: "2-digit",
});

// Both take Unix seconds, as the back-end writes them.
export function formatDate(seconds: number): string {
  return dayFormat.format(new Date(seconds * 1000));
}

export function formatRetryTime(seconds: number): string {
  return retryFormat.format(new Date(seconds * 1000));
}
