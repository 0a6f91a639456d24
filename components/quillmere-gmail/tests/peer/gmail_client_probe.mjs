// Reads the scripted Google service with Google's own Gmail client: the requests the Gmail
// provider sends (labels, a paged message list, raw and metadata reads, the profile, label
// changes and the history they leave, insert, drafts and sending) and one of the service's error
// documents.
//
// Usage: node gmail_client_probe.mjs NODE_MODULES ORIGIN. NODE_EXTRA_CA_CERTS names the
// fixture's CA. Prints one line per check and "ok" at the end; exits non-zero on the first
// answer the client reads differently.

import assert from 'node:assert/strict';
import { createRequire } from 'node:module';

const [modules, origin] = process.argv.slice(2);
const require = createRequire(`${modules}/`);
const { gmail, auth } = require('@googleapis/gmail');

const credentials = new auth.OAuth2();
credentials.setCredentials({ access_token: 'probe-token' });
const client = gmail({ version: 'v1', auth: credentials, rootUrl: `${origin}/` });

async function control(path, body) {
    const response = await fetch(origin + path, body === undefined ? {} : {
        method: 'POST', body: JSON.stringify(body) });
    assert.ok(response.ok, `${path}: ${response.status}`);
    return response.status === 204 ? null : response.json();
}

const eml = 'From: Ann <ann@example.org>\r\nTo: reader@example.net\r\nSubject: Probe\r\n' +
    'Message-ID: <probe@example.org>\r\nDate: Tue, 15 Dec 2026 10:00:00 +0000\r\n\r\n\u00e9t\u00e9\r\n';
await control('/_scenario', {
    email: 'reader@example.net',
    labels: [{ id: 'Label_12', name: 'Work' }],
    page_size: 2,
    messages: [
        { id: '18c1', threadId: 't1', labelIds: ['INBOX', 'Label_12'], internalDate: '1765792800000', eml },
        { id: '18c2', threadId: 't1', labelIds: ['INBOX'], internalDate: '1765792700000' },
        { id: '18c3', threadId: 't3', labelIds: ['INBOX', 'UNREAD'], internalDate: '1765792600000' },
    ],
    script: [{ path: '/gmail/v1/users/me/messages/gone', status: 404, reason: 'notFound' }],
});

const labels = await client.users.labels.list({ userId: 'me' });
assert.ok(labels.data.labels.some((l) => l.id === 'Label_12' && l.name === 'Work' && l.type === 'user'));
assert.ok(labels.data.labels.every((l) => l.messagesTotal === undefined));
console.log(`labels\t${labels.data.labels.length}`);

const work = await client.users.labels.get({ userId: 'me', id: 'Label_12' });
console.log(`label\t${work.data.name}\t${work.data.messagesTotal}`);

const ids = [];
let pageToken;
let pages = 0;
do {
    const page = await client.users.messages.list({
        userId: 'me', maxResults: 500, includeSpamTrash: true, labelIds: ['INBOX'],
        q: '-in:trash -in:spam', pageToken });
    ids.push(...page.data.messages.map((m) => m.id));
    pageToken = page.data.nextPageToken;
    pages += 1;
} while (pageToken);
console.log(`list\t${pages}\t${ids.join(',')}`);

const raw = await client.users.messages.get({ userId: 'me', id: '18c1', format: 'raw' });
assert.equal(Buffer.from(raw.data.raw, 'base64url').toString('utf8'), eml);
console.log(`raw\t${raw.data.sizeEstimate}\t${raw.data.internalDate}`);

const meta = await client.users.messages.get({
    userId: 'me', id: '18c1', format: 'metadata',
    metadataHeaders: ['From', 'Reply-To', 'To', 'Cc', 'Bcc', 'Subject', 'Date', 'Message-ID',
                      'In-Reply-To', 'References', 'Content-Type', 'Content-Disposition'] });
const subject = meta.data.payload.headers.find((h) => h.name === 'Subject');
console.log(`metadata\t${meta.data.labelIds.join(',')}\t${subject.value}`);

const profile = await client.users.getProfile({ userId: 'me' });
console.log(`profile\t${profile.data.emailAddress}\t${profile.data.messagesTotal}`);

try {
    await client.users.messages.get({ userId: 'me', id: 'gone', format: 'raw' });
    assert.fail('the missing message was read');
} catch (error) {
    const status = error.status ?? error.code;
    const reason = error.response?.data?.error?.errors?.[0]?.reason ?? error.errors?.[0]?.reason;
    assert.equal(status, 404);
    assert.equal(reason, 'notFound');
    console.log(`missing\t${status}\t${reason}`);
}

const before = (await client.users.getProfile({ userId: 'me' })).data.historyId;
await client.users.messages.batchModify({
    userId: 'me', requestBody: { ids: ['18c2'], addLabelIds: ['STARRED'], removeLabelIds: [] } });
const inserted = await client.users.messages.insert({
    userId: 'me', internalDateSource: 'dateHeader',
    requestBody: { labelIds: ['INBOX'], raw: Buffer.from(eml).toString('base64url') } });
const history = await client.users.history.list({
    userId: 'me', startHistoryId: before, maxResults: 500 });
const changed = history.data.history.map((h) => h.messages.map((m) => m.id).join('+'));
assert.equal(history.data.history[0].labelsAdded[0].labelIds[0], 'STARRED');
assert.equal(history.data.history[1].messagesAdded[0].message.id, inserted.data.id);
console.log(`history\t${changed.join(',').replace(inserted.data.id, 'new')}`);

const reply = 'From: reader@example.net\r\nTo: ann@example.org\r\nSubject: Re\r\n\r\nok\r\n';
const draft = await client.users.drafts.create({
    userId: 'me', requestBody: { message: { raw: Buffer.from(reply).toString('base64url') } } });
const updated = await client.users.drafts.update({
    userId: 'me', id: draft.data.id,
    requestBody: { message: { raw: Buffer.from(reply + 'more\r\n').toString('base64url') } } });
assert.notEqual(updated.data.message.id, draft.data.message.id);
const drafts = await client.users.drafts.list({ userId: 'me', maxResults: 50 });
assert.equal(drafts.data.drafts[0].message.id, updated.data.message.id);
const sentDraft = await client.users.drafts.send({
    userId: 'me', requestBody: { id: draft.data.id,
                                 message: { raw: Buffer.from(reply).toString('base64url') } } });
const sent = await client.users.messages.send({
    userId: 'me', requestBody: { raw: Buffer.from(reply).toString('base64url') } });
const other = await client.users.drafts.create({
    userId: 'me', requestBody: { message: { raw: Buffer.from(reply).toString('base64url') } } });
await client.users.drafts.delete({ userId: 'me', id: other.data.id });
const left = await client.users.drafts.list({ userId: 'me', maxResults: 50 });
console.log(`drafts\t${drafts.data.drafts.length}\t${sentDraft.data.labelIds}\t` +
            `${sent.data.labelIds}\t${left.data.drafts ?? 'none'}`);

const log = await control('/_log');
assert.ok(log.every((r) => r.headers.Authorization === 'Bearer probe-token' ||
                            r.headers.authorization === 'Bearer probe-token'));
console.log('ok');
