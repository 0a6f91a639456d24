// Reads the scripted People and Tasks services with Google's own clients: a page of
// connections and a contact creation, the task lists, a page of tasks with hidden ones and a
// task insertion, and a People error document.
//
// Usage: node google_pim_client_probe.mjs NODE_MODULES ORIGIN. NODE_EXTRA_CA_CERTS names the
// fixture's CA. Prints one line per check and "ok" at the end; exits non-zero on the first
// answer a client reads differently.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const [modules, origin] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { people: peopleClient, auth } = require('@googleapis/people');
const { tasks: tasksClient } = require('@googleapis/tasks');

const credentials = new auth.OAuth2();
credentials.setCredentials({ access_token: 'probe-token' });
const people = peopleClient({ version: 'v1', auth: credentials, rootUrl: `${origin}/` });
const tasks = tasksClient({ version: 'v1', auth: credentials, rootUrl: `${origin}/` });

async function control(path, body) {
    const response = await fetch(origin + path, body === undefined ? {} : {
        method: 'POST', body: JSON.stringify(body) });
    assert.ok(response.ok, `${path}: ${response.status}`);
    return response.status === 204 ? null : response.json();
}

await control('/_scenario', {
    people: [
        { resourceName: 'people/c1', names: [{ displayName: 'Ann Lee', givenName: 'Ann' }] },
        { resourceName: 'people/c2', phoneNumbers: [{ type: 'mobile', value: '+1 555 0100' }] },
        { resourceName: 'people/c3', emailAddresses: [{ value: 'c3@example.test' }] },
    ],
    tasklists: [{ id: 'L1', title: 'My Tasks', tasks: [
        { id: 't1', title: 'Open', due: '2026-12-31T00:00:00.000Z' },
        { id: 't2', title: 'Cleared', status: 'completed', hidden: true,
          completed: '2026-12-01T10:00:00.000Z' },
    ] }],
});

const fields = 'names,emailAddresses,phoneNumbers,addresses,organizations,biographies,clientData,metadata';
const page = await people.people.connections.list({
    resourceName: 'people/me', personFields: fields, pageSize: 2,
    sources: ['READ_SOURCE_TYPE_CONTACT'] });
assert.equal(page.data.totalPeople, 3);
console.log(`connections\t${page.data.connections.map((p) => p.resourceName).join(',')}\t` +
            `${page.data.nextPageToken}`);
const rest = await people.people.connections.list({
    resourceName: 'people/me', personFields: fields, pageSize: 2, pageToken: page.data.nextPageToken });
console.log(`next\t${rest.data.connections.map((p) => p.resourceName).join(',')}\t` +
            `${rest.data.nextPageToken ?? 'none'}`);

const created = await people.people.createContact({
    personFields: fields,
    requestBody: { names: [{ givenName: 'Bo', familyName: 'Berg', unstructuredName: 'Bo Berg' }],
                   clientData: [{ key: 'quillmere.uid', value: 'u-1' }] } });
assert.ok(created.data.etag);
console.log(`created\t${created.data.resourceName}\t${created.data.names[0].displayName}\t` +
            `${created.data.clientData[0].value}`);

try {
    await people.people.connections.list({ resourceName: 'people/me' });
    assert.fail('a listing without personFields was answered');
} catch (error) {
    const status = error.status ?? error.code;
    assert.equal(status, 400);
    console.log(`fields required\t${status}\t${error.response?.data?.error?.status}`);
}

const lists = await tasks.tasklists.list({ maxResults: 100 });
console.log(`tasklists\t${lists.data.items.map((l) => `${l.id}:${l.title}`).join(',')}`);

const shown = await tasks.tasks.list({
    tasklist: 'L1', maxResults: 100, showCompleted: true, showHidden: true, showDeleted: false });
const plain = await tasks.tasks.list({ tasklist: 'L1' });
console.log(`tasks\t${shown.data.items.map((t) => t.id).join(',')}\t` +
            `${plain.data.items.map((t) => t.id).join(',')}`);

const inserted = await tasks.tasks.insert({
    tasklist: 'L1',
    requestBody: { title: 'New', notes: 'a, b\nc', due: '2027-01-15T23:30:00-05:00',
                   status: 'needsAction', completed: null } });
console.log(`inserted\t${inserted.data.title}\t${inserted.data.due}\t${inserted.data.etag ? 'etag' : ''}`);

const log = await control('/_log');
assert.ok(log.every((r) => r.headers.Authorization === 'Bearer probe-token' ||
                            r.headers.authorization === 'Bearer probe-token'));
console.log('ok');
