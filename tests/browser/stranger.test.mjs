// A file from a device that is not trusted here, on two real nodes: B has trusted A and sends it two
// pictures, A has not trusted B. A's page lists both as from an unverified device, shows no preview, and
// the node serves them only as downloads; «Удалить» removes one, «Сравнить PIN и заверить» trusts B after
// the PIN dialog and the other becomes an ordinary picture. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync } from 'node:fs';
import { join } from 'node:path';
import {
    launchBrowser, makePng, until, shown, GREEN, expectStatus, BIN, LAN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp,
    nodeState, nodeFetch, openPage,
} from './helpers.mjs';

const json = (body) => ({ method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body) });

test('a stranger\'s file is marked, only downloads, and can be deleted or its device trusted', { timeout: 180_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    const B = { name: 'Планшет', p2p: 9445, ui: 9082 };
    let browser;
    const pageErrors = [];
    process.once('exit', () => [A, B].forEach((n) => n.proc?.kill('SIGKILL')));
    try {
        for (const node of [A, B]) startNode(node, 'stranger');
        for (const node of [A, B]) {
            await waitUp(node);
            const s = await nodeState(node);
            node.fp = s.my_fingerprint;
            node.pin = s.my_pin;
        }
        // B knows and trusts A; A knows B from the exchange but does not trust it.
        let r = await nodeFetch(B, '/ui/manual-peer', json({ ip: LAN, port: A.p2p }));
        assert.equal(r.status, 200, await r.text());
        r = await nodeFetch(B, '/ui/trust', json({ peer_id: A.fp, trust: true }));
        assert.equal(r.status, 200, await r.text());
        for (const [name, size] of [['снимок.png', 8], ['второй.png', 4]]) {
            r = await nodeFetch(B, '/ui/send-media', {
                method: 'POST', body: makePng(size, size),
                headers: { 'X-Target-Id': A.fp, 'X-Filename': encodeURIComponent(name), 'Content-Type': 'image/png' },
            });
            assert.equal(r.status, 200, await r.text());
        }
        await until(async () => (await nodeState(A)).media.length === 2, { timeout: 15_000, what: 'two files on A' });
        assert.ok((await nodeState(A)).media.every((m) => m.trusted === false && m.sender_fingerprint === B.fp));

        browser = await launchBrowser();
        const context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1280, height: 900 } });
        const page = await context.newPage();
        page.on('pageerror', (error) => pageErrors.push(error.message));
        await openPage(page, A);
        const entry = (name) => page.locator('#disk-media > .item', { hasText: name });
        await until(async () => (await page.locator('#disk-media > .item').count()) === 2, { what: 'two entries' });
        for (const name of ['снимок.png', 'второй.png']) {
            const item = entry(name);
            assert.match(await item.innerText(), /От: Планшет от незаверенного устройства/);
            assert.equal(await item.locator('img').count(), 0, `no preview of ${name}`);
            const link = item.locator('a.file-link');
            assert.notEqual(await link.getAttribute('download'), null, `${name} is saved, not opened`);
            assert.equal(await link.getAttribute('target'), null);
            const buttons = await item.locator('.notice button').allInnerTexts();
            assert.deepEqual(buttons, ['Удалить', 'Сравнить PIN и заверить']);
            // The node itself serves it only as a download, not as a picture to open.
            const href = await link.getAttribute('href');
            const answer = await page.request.get(A.origin + href);
            assert.equal(answer.status(), 200);
            assert.match(answer.headers()['content-disposition'], /^attachment; /);
            assert.equal(answer.headers()['content-type'], 'application/octet-stream');
        }
        await page.screenshot({ path: join(OUTPUT, 'stranger-A-files.png'), fullPage: true });

        // «Удалить» (tapped twice) takes the file off the disk and the list.
        const second = (await nodeState(A)).media.find((m) => m.filename.endsWith('_второй.png')).filename;
        const remove = entry('второй.png').locator('.notice button', { hasText: 'Удалить' });
        await remove.click();
        await remove.click();
        await expectStatus(page, 'Файл "второй.png" удалён', GREEN);
        await until(async () => (await page.locator('#disk-media > .item').count()) === 1, { what: 'one entry left' });
        assert.equal(existsSync(join(A.dir, 'received_media', second)), false);
        assert.deepEqual(readdirSync(join(A.dir, 'received_media')).filter((f) => f.endsWith('.png')).length, 1);

        // «Сравнить PIN и заверить» asks about B's PIN; confirming trusts B, and its file becomes a picture.
        await entry('снимок.png').getByRole('button', { name: 'Сравнить PIN и заверить' }).click();
        assert.equal(await shown(page, '#trust-dialog'), true);
        assert.match(await page.locator('#trust-question').innerText(), new RegExp(B.pin));
        await page.locator('#trust-confirm').click();
        await until(async () => (await nodeState(A)).peers.find((p) => p.id === B.fp)?.verified === true,
            { what: 'B trusted on A' });
        const picture = entry('снимок.png').locator('img');
        await until(async () => (await picture.count()) === 1 &&
            (await picture.evaluate((img) => img.complete && img.naturalWidth === 8)), { timeout: 10_000, what: 'preview after trust' });
        assert.doesNotMatch(await entry('снимок.png').innerText(), /незаверенного/);
        assert.equal(await entry('снимок.png').locator('.notice').count(), 0);
        await page.screenshot({ path: join(OUTPUT, 'stranger-A-trusted.png'), fullPage: true });
        assert.deepEqual(pageErrors, []);
    } finally {
        await browser?.close();
        for (const node of [A, B]) await stopNode(node);
    }
});
