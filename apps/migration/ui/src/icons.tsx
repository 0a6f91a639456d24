// The page's own line icons; each is decorative (the text beside it carries the meaning).
import type { JSX } from "preact";

type IconProps = { class?: string };

function svg(children: JSX.Element | JSX.Element[], props: IconProps) {
  return (
    <svg
      class={`icon ${props.class ?? ""}`}
      viewBox="0 0 24 24"
      width="20"
      height="20"
      fill="none"
      stroke="currentColor"
      stroke-width="2"
      stroke-linecap="round"
      stroke-linejoin="round"
      aria-hidden="true"
      focusable="false"
    >
      {children}
    </svg>
  );
}

export const IconSwap = (p: IconProps) =>
  svg([<path d="M4 8h14l-4-4" />, <path d="M20 16H6l4 4" />], p);
export const IconArrow = (p: IconProps) =>
  svg([<path d="M5 12h14" />, <path d="M13 6l6 6-6 6" />], p);
export const IconCheck = (p: IconProps) => svg(<path d="M5 12l5 5 9-10" />, p);
export const IconMail = (p: IconProps) =>
  svg([<rect x="3" y="5" width="18" height="14" rx="2" />, <path d="M3 7l9 6 9-6" />], p);
export const IconCalendar = (p: IconProps) =>
  svg(
    [
      <rect x="3" y="5" width="18" height="16" rx="2" />,
      <path d="M3 10h18" />,
      <path d="M8 3v4" />,
      <path d="M16 3v4" />,
    ],
    p,
  );
export const IconPeople = (p: IconProps) =>
  svg(
    [
      <circle cx="9" cy="8" r="3" />,
      <path d="M3 20c0-3 3-5 6-5s6 2 6 5" />,
      <circle cx="17" cy="9" r="2.5" />,
      <path d="M16 14.5c2.5 0 5 1.5 5 4.5" />,
    ],
    p,
  );
export const IconTask = (p: IconProps) =>
  svg([<rect x="4" y="4" width="16" height="16" rx="2" />, <path d="M8 12l3 3 5-6" />], p);
export const IconClock = (p: IconProps) =>
  svg([<circle cx="12" cy="12" r="9" />, <path d="M12 7v5l3 2" />], p);
export const IconSuccess = (p: IconProps) =>
  svg([<circle cx="12" cy="12" r="9" />, <path d="M8 12l3 3 5-6" />], p);
export const IconAttention = (p: IconProps) =>
  svg([<circle cx="12" cy="12" r="9" />, <path d="M12 7v6" />, <path d="M12 16.5v.5" />], p);
export const IconPause = (p: IconProps) =>
  svg([<path d="M9 5v14" />, <path d="M15 5v14" />], p);
export const IconPlay = (p: IconProps) => svg(<path d="M7 5l12 7-12 7z" />, p);
export const IconStop = (p: IconProps) => svg(<rect x="6" y="6" width="12" height="12" rx="1" />, p);
export const IconRepeat = (p: IconProps) =>
  svg([<path d="M4 12a8 8 0 0 1 14-5l2 2" />, <path d="M20 4v5h-5" />, <path d="M20 12a8 8 0 0 1-14 5l-2-2" />, <path d="M4 20v-5h5" />], p);
export const IconDownload = (p: IconProps) =>
  svg([<path d="M12 4v11" />, <path d="M7 10l5 5 5-5" />, <path d="M5 20h14" />], p);

export function Spinner({ spinning = true }: { spinning?: boolean }) {
  return <span class={spinning ? "spinner" : "spinner still"} aria-hidden="true" />;
}

export function KindIcon({ kind }: { kind: string }) {
  if (kind === "mail") return <IconMail />;
  if (kind === "calendar") return <IconCalendar />;
  if (kind === "contacts") return <IconPeople />;
  if (kind === "tasks") return <IconTask />;
  return <IconMail />;
}
