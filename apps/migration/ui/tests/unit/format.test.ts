import { test } from "node:test";
import assert from "node:assert/strict";
import { formatCount, formatDate, formatRetryTime, formatSize } from "../../src/logic/format";

test("counts use Dutch digit grouping", () => {
  const cases: [number, string][] = [
    [0, "0"],
    [999, "999"],
    [1234, "1.234"],
    [3600, "3.600"],
    [1_234_567, "1.234.567"],
  ];
  for (const [value, text] of cases) assert.equal(formatCount(value), text, String(value));
});

test("sizes divide by 1024 at most three times with one Dutch decimal", () => {
  const cases: [number, string][] = [
    [0, "0 B"],
    [1023, "1.023 B"],
    [1024, "1 KB"],
    [1536, "1,5 KB"],
    [1024 * 1024 - 1, "1.024 KB"],
    [5.25 * 1024 * 1024, "5,3 MB"],
    [3 * 1024 ** 3, "3 GB"],
    [2048 * 1024 ** 3, "2.048 GB"],
  ];
  for (const [value, text] of cases) assert.equal(formatSize(value), text, String(value));
});

test("dates are Dutch, from Unix seconds", () => {
  // 2026-12-15 09:05:07 UTC; the test runs with TZ=UTC.
  const at = Date.UTC(2026, 11, 15, 9, 5, 7) / 1000;
  assert.equal(formatDate(at), "15 december 2026");
  assert.equal(formatRetryTime(at), "15 dec, 09:05:07");
});
