// Reads the scripted Graph service with Microsoft's own Graph client: the requests the Graph
// provider sends, the service's error documents and its throttling answers.
//
// Usage: node graph_client_probe.mjs NODE_MODULES ORIGIN MAILBOX_DIR (the seed mailbox's
// folder). NODE_EXTRA_CA_CERTS names the
// fixture's CA. Prints one line per check and "ok" at the end; exits non-zero on the first
// answer the client reads differently.

import assert from 'node:assert/strict';
import { readFileSync } from 'node:fs';
import { createRequire } from 'node:module';

const [modules, origin, mailboxDir] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { Client, GraphError, PageIterator, ResponseType } =
    require('@microsoft/microsoft-graph-client');

const token = 'probe-token';
const me = { id: '6d1f0c2a-3b4e-4f50-8a61-7c2d3e4f5a6b', mail: 'bob@contoso.example',
             userPrincipalName: 'bob@contoso.example' };

// The client sends no Authorization header to a host outside its own list unless the
// loopback host is named here.
function client(bearer) {
    return Client.init({ baseUrl: origin, defaultVersion: 'v1.0',
                         customHosts: new Set(['127.0.0.1']),
                         authProvider: (done) => done(null, bearer) });
}

async function control(path, body) {
    const response = await fetch(origin + path, body === undefined ? {} : {
        method: 'POST', body: JSON.stringify(body) });
    assert.ok(response.ok, `${path}: ${response.status}`);
    return response.status === 204 ? null : response.json();
}

async function graphError(call) {
    try {
        await call();
    } catch (e) {
        assert.ok(e instanceof GraphError, String(e));
        return e;
    }
    assert.fail('the request succeeded');
}

// The provider's connect: its identity, then one folder of the mailbox.
await control('/_scenario', { users: { [token]: me },
                              folders: [{ id: 'AAMkAGI2-inbox_=' }, { id: 'AAMkAGI2-sent_=' }] });
const identity = await client(token).api('/me').select(['id', 'mail', 'userPrincipalName']).get();
assert.equal(identity.id, me.id);
assert.equal(identity.mail, me.mail);
assert.equal(identity.userPrincipalName, me.userPrincipalName);
console.log(`me\t${identity.id}\t${identity.mail}`);

const probe = await client(token).api('/me/mailFolders').top(1).select('id').get();
assert.ok(Array.isArray(probe.value), JSON.stringify(probe));
assert.equal(probe.value[0].id, 'AAMkAGI2-inbox_=');
console.log(`mailFolders\t${probe.value.map((f) => f.id).join(',')}`);

let log = await control('/_log');
assert.equal(log.length, 2);
assert.equal(log[0].target, '/v1.0/me?$select=id,mail,userPrincipalName');
assert.match(log[1].target, /^\/v1\.0\/me\/mailFolders\?/);
for (const request of log)
    assert.equal(request.headers.Authorization, `Bearer ${token}`);

// Error documents: the code, the status and the inner error's ids come through.
const refused = await graphError(() => client('not-a-token').api('/me').get());
assert.equal(refused.statusCode, 401);
assert.equal(refused.code, 'InvalidAuthenticationToken');
assert.ok(refused.requestId, JSON.stringify(refused));
console.log(`refused\t${refused.statusCode}\t${refused.code}`);

const missing = await graphError(() => client(token).api('/me/calendars').get());
assert.equal(missing.statusCode, 404);
assert.equal(missing.code, 'ErrorItemNotFound');
console.log(`missing\t${missing.statusCode}\t${missing.code}`);

// Throttled and unavailable answers are waited out (Retry-After 0 keeps the run short) and
// resent once with the same client-request-id.
for (const [status, code] of [[429, 'ApplicationThrottled'], [503, 'ServiceUnavailable']]) {
    await control('/_scenario', {
        users: { [token]: me },
        script: [{ path: '/v1.0/me', status, headers: [['Retry-After', '0']],
                   json: { error: { code, message: 'Try again later.' } } }] });
    const again = await client(token).api('/me').select(['id', 'mail', 'userPrincipalName']).get();
    assert.equal(again.id, me.id);
    log = await control('/_log');
    assert.equal(log.length, 2, JSON.stringify(log));
    assert.equal(log[0].headers['Retry-Attempt'], undefined);
    assert.equal(log[1].headers['Retry-Attempt'], '1');
    assert.ok(log[0].headers['client-request-id']);
    assert.equal(log[1].headers['client-request-id'], log[0].headers['client-request-id']);
    console.log(`retried\t${status}\t${log.length}`);
}
// The seed mailbox, read as the provider reads it, every listing paged by the client's own
// PageIterator through the service's next links (key form, lower-case delta links).
await control('/_scenario', { users: { [token]: me }, seed: `${mailboxDir}/seed.json`,
                              page_size: 2 });
async function everything(request, member) {
    const seen = [];
    const iterator = new PageIterator(client(token), await request.get(),
                                      (element) => { seen.push(element[member]); return true; });
    await iterator.iterate();
    return [seen, iterator];
}
const [roots] = await everything(
    client(token).api('/me/mailFolders').top(200)
        .select('id,displayName,childFolderCount,totalItemCount,unreadItemCount'),
    'displayName');
assert.equal(roots.length, 7, JSON.stringify(roots));
console.log(`folders\t${roots.join(',')}`);
const [children] = await everything(
    client(token).api('/me/mailFolders/AAMkAGI2-projects_=/childFolders').top(200)
        .select('id,displayName'),
    'displayName');
console.log(`childFolders\t${children.join(',')}`);
const inbox = await client(token).api('/me/mailFolders/inbox').select('id').get();
const [listed] = await everything(
    client(token).api(`/me/mailFolders/${inbox.id}/messages`).top(200).select('id'), 'id');
const [delta, round] = await everything(
    client(token).api(`/me/mailFolders/${inbox.id}/messages/delta`)
        .header('Prefer', 'odata.maxpagesize=200').select('id'),
    'id');
assert.deepEqual(delta, listed);
assert.match(round.getDeltaLink(), /\/me\/mailfolders\('AAMkAGI2-inbox_='\)\/messages\/delta\?/);
console.log(`messages\t${listed.length}\t${delta.length}`);

const state = await client(token).api('/me/messages/AAMkAGI2-msg13-Ab_c=')
    .select('id,changeKey,receivedDateTime,isRead,isDraft,flag,categories,parentFolderId').get();
assert.equal(state.flag.flagStatus, 'flagged');
assert.deepEqual(state.categories, ['Rood']);
const raw = await client(token).api('/me/messages/AAMkAGI2-msg13-Ab_c=/$value')
    .responseType(ResponseType.ARRAYBUFFER).get();
assert.ok(Buffer.from(raw).equals(readFileSync(`${mailboxDir}/m13.eml`)));
console.log(`value\t${raw.byteLength}`);

// A throttled message read is waited out for its Retry-After before the one repeat.
await control('/_scenario', {
    users: { [token]: me }, seed: `${mailboxDir}/seed.json`,
    script: [{ path: '/v1.0/me/messages/', status: 429, headers: [['Retry-After', '1']],
               json: { error: { code: 'ApplicationThrottled', message: 'Too many.' } } }] });
const started = Date.now();
const again = await client(token).api('/me/messages/AAMkAGI2-msg13-Ab_c=/$value')
    .responseType(ResponseType.ARRAYBUFFER).get();
assert.ok(Date.now() - started >= 1000, 'the Retry-After second was waited');
assert.ok(Buffer.from(again).equals(readFileSync(`${mailboxDir}/m13.eml`)));
log = await control('/_log');
assert.equal(log.length, 2);
assert.equal(log[1].headers['Retry-Attempt'], '1');
console.log('waited\t429');
// The provider's writes, sent by the client: flags, a move, a draft from MIME and its send.
await control('/_scenario', { users: { [token]: me }, seed: `${mailboxDir}/seed.json` });
const patched = await client(token).api('/me/messages/AAMkAGI2-msg04-Ab_c=')
    .patch({ isRead: true, flag: { flagStatus: 'flagged' } });
assert.equal(patched.isRead, true);
assert.equal(patched.flag.flagStatus, 'flagged');
const moved = await client(token).api('/me/messages/AAMkAGI2-msg04-Ab_c=/move')
    .post({ destinationId: 'AAMkAGI2-deleted_=' });
assert.equal(moved.parentFolderId, 'AAMkAGI2-deleted_=');
const mime = Buffer.from('From: bob@contoso.example\r\nTo: erin@example.test\r\n' +
                         'Subject: Probe\r\n\r\nHallo\r\n').toString('base64');
const draft = await client(token).api('/me/mailFolders/drafts/messages')
    .header('Content-Type', 'text/plain').post(mime);
assert.equal(draft.isDraft, true);
await client(token).api(`/me/messages/${draft.id}`)
    .patch({ bccRecipients: [{ emailAddress: { address: 'gus@example.test' } }],
             isDeliveryReceiptRequested: false });
await client(token).api(`/me/messages/${draft.id}/send`).post();
const sent = await client(token).api(`/me/messages/${draft.id}`).select('isDraft,parentFolderId').get();
assert.equal(sent.isDraft, false);
assert.equal(sent.parentFolderId, 'AAMkAGI2-sent_=');
const notDraft = await graphError(() => client(token).api(`/me/messages/${draft.id}/send`).post());
assert.equal(notDraft.statusCode, 400);
console.log(`mailWrites\t${moved.parentFolderId}\t${sent.parentFolderId}`);

// Calendars: the listing, a window, a creation with the UID property, a guarded change and
// deletion, a delta round and the round after it, an import search by the property.
const uidProperty = 'String {bf1f8742-cb4b-4b2b-b350-55902e4712b9} Name QuillmereCalendarUid';
const expand = `singleValueExtendedProperties($filter=id eq '${uidProperty}')`;
await control('/_scenario', { users: { [token]: me }, page_size: 1, calendars: [
    { id: 'C-main', name: 'Agenda', isDefaultCalendar: true, canEdit: true, events: [
        { id: 'E-1', subject: 'Een', isAllDay: false,
          start: { dateTime: '2024-05-01T09:00:00.0000000', timeZone: 'UTC' },
          end: { dateTime: '2024-05-01T10:00:00.0000000', timeZone: 'UTC' } },
        { id: 'E-2', subject: 'Twee', isAllDay: false,
          start: { dateTime: '2024-05-02T09:00:00.0000000', timeZone: 'UTC' },
          end: { dateTime: '2024-05-02T10:00:00.0000000', timeZone: 'UTC' } }] }] });
const [calendars] = await everything(client(token).api('/me/calendars'), 'name');
assert.deepEqual(calendars, ['Agenda']);
const [window] = await everything(
    client(token).api('/me/calendars/C-main/calendarView')
        .query({ startDateTime: '2024-01-01T00:00:00+00:00',
                 endDateTime: '2025-01-01T00:00:00+00:00' })
        .top(200).expand(expand), 'id');
assert.deepEqual(window, ['E-1', 'E-2']);
const created = await client(token).api('/me/calendars/C-main/events').post({
    subject: 'Nieuw', isAllDay: false, transactionId: 'probe-1',
    start: { dateTime: '2024-05-03T09:00:00', timeZone: 'UTC' },
    end: { dateTime: '2024-05-03T10:00:00', timeZone: 'UTC' },
    singleValueExtendedProperties: [{ id: uidProperty, value: "probe's-uid" }] });
assert.ok(created.id && created.changeKey && created.iCalUId, JSON.stringify(created));
const again2 = await client(token).api('/me/calendars/C-main/events').post({
    subject: 'Nieuw', transactionId: 'probe-1',
    start: { dateTime: '2024-05-03T09:00:00', timeZone: 'UTC' },
    end: { dateTime: '2024-05-03T10:00:00', timeZone: 'UTC' } });
assert.equal(again2.id, created.id);
const fetched = await client(token).api(`/me/events/${created.id}`).expand(expand).get();
assert.equal(fetched.singleValueExtendedProperties[0].value, "probe's-uid");
const search = await client(token).api('/me/calendars/C-main/events')
    .filter(`singleValueExtendedProperties/Any(ep: ep/id eq '${uidProperty}' and ` +
            "ep/value eq 'probe''s-uid')").select('id,changeKey').get();
assert.deepEqual(search.value.map((e) => e.id), [created.id]);
const stale = await graphError(() => client(token).api(`/me/events/${created.id}`)
    .header('If-Match', 'W/"stale"').patch({ subject: 'Anders' }));
assert.equal(stale.statusCode, 412);
const changed = await client(token).api(`/me/events/${created.id}`)
    .header('If-Match', `W/"${created.changeKey}"`).patch({ subject: 'Anders' });
assert.notEqual(changed.changeKey, created.changeKey);
const [first, firstRound] = await everything(
    client(token).api('/me/calendarView/delta')
        .query({ startDateTime: '2024-01-01T00:00:00+00:00',
                 endDateTime: '2025-01-01T00:00:00+00:00' })
        .header('Prefer', 'odata.maxpagesize=200'), 'id');
assert.equal(first.length, 3);
await client(token).api('/me/events/E-1').header('If-Match', 'W/"' +
    (await client(token).api('/me/events/E-1').get()).changeKey + '"').delete();
await client(token).api('/me/events/E-2/accept').post({ comment: '', sendResponse: true });
const entries = [];
const secondRound = new PageIterator(client(token),
                                     await client(token).api(firstRound.getDeltaLink()).get(),
                                     (e) => { entries.push(e); return true; });
await secondRound.iterate();
const removed = entries.filter((e) => e['@removed']).map((e) => e.id);
const updated = entries.filter((e) => !e['@removed']).map((e) => e.id);
assert.deepEqual(removed, ['E-1']);
assert.deepEqual(updated, ['E-2']);
assert.ok(secondRound.getDeltaLink());
console.log(`calendarWrites\t${first.length}\t${removed.join(',')}\t${updated.join(',')}`);
console.log('ok');
