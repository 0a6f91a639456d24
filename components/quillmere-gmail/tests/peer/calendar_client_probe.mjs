// Reads the scripted Google service's Calendar part with Google's own Calendar client: the
// calendar list as the provider asks for it, a paged event listing with masters, instances and
// the calendar's zone on every page, and one import.
//
// Usage: node calendar_client_probe.mjs NODE_MODULES ORIGIN. NODE_EXTRA_CA_CERTS names the
// fixture's CA. Prints one line per check and "ok" at the end; exits non-zero on the first
// answer the client reads differently.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const [modules, origin] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { calendar, auth } = require('@googleapis/calendar');

const credentials = new auth.OAuth2();
credentials.setCredentials({ access_token: 'probe-token' });
const client = calendar({ version: 'v3', auth: credentials, rootUrl: `${origin}/` });

const scenario = await fetch(`${origin}/_scenario`, {
    method: 'POST',
    body: JSON.stringify({ email: 'reader@example.net', calendar_seed: 'standard',
                           events_page_size: 4 }) });
assert.equal(scenario.status, 204);

const list = await client.calendarList.list({ maxResults: 250, showHidden: true });
const roles = list.data.items.map((c) => `${c.id}=${c.accessRole}`);
assert.ok(list.data.items.every((c) => c.kind === 'calendar#calendarListEntry'));
console.log(`calendars\t${roles.join(',')}`);

const primary = list.data.items.find((c) => c.primary);
const items = [];
const zones = new Set();
let pageToken;
let pages = 0;
do {
    const page = await client.events.list({
        calendarId: primary.id, maxResults: 2500, singleEvents: false, showDeleted: true,
        pageToken });
    items.push(...page.data.items);
    zones.add(page.data.timeZone);
    pageToken = page.data.nextPageToken;
    pages += 1;
} while (pageToken);
const instances = items.filter((e) => e.recurringEventId === 'weekly');
console.log(`events\t${pages}\t${items.length}\t${[...zones].join(',')}\t` +
            `${instances.map((e) => `${e.status}:${e.originalStartTime.dateTime}`).join(',')}`);

const imported = await client.events.import({
    calendarId: primary.id,
    requestBody: { iCalUID: 'probe@google.test', summary: 'Probe',
                   start: { dateTime: '2024-06-01T09:00:00Z', timeZone: 'UTC' },
                   end: { dateTime: '2024-06-01T10:00:00Z', timeZone: 'UTC' } } });
const found = await client.events.list({ calendarId: primary.id, iCalUID: 'probe@google.test' });
console.log(`import\t${imported.data.iCalUID}\t${found.data.items.length}\t` +
            `${found.data.items[0].id === imported.data.id}`);

try {
    await client.events.patch({ calendarId: primary.id, eventId: imported.data.id,
                                requestBody: { summary: 'Late' } },
                              { headers: { 'If-Match': '"stale"' } });
    assert.fail('a stale etag was accepted');
} catch (error) {
    const status = error.status ?? error.code;
    assert.equal(status, 412);
    console.log(`stale\t${status}`);
}
console.log('ok');
