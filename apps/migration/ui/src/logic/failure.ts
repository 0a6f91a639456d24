// What the page shows for a failed call: the rejection's own message where it has one.
export function failureText(value: unknown): string {
  if (typeof value === "object" && value !== null && "message" in value) {
    const message = (value as { message: unknown }).message;
    if (typeof message === "string") return message;
  }
  if (value instanceof Error) return value.message;
  return String(value);
}

export function failureCode(value: unknown): string | undefined {
  if (typeof value === "object" && value !== null && "code" in value) {
    const code = (value as { code: unknown }).code;
    if (typeof code === "string") return code;
  }
  return undefined;
}
