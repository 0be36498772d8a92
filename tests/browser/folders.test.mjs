// Folders, several recipients and the queue across a reload, on three real nodes: A's page sends a folder
// of nested files (a hidden folder among them) picked with the folder picker to B and C at once, each
// delivery with its own outcome, and B's page lists the files with their paths; then 1,000 small files of
// one folder go to C; then, with C silent, A's page is reloaded while files wait for it: they come back as
// needing to be picked again, with names, sizes and recipient, and go once picked again. Runs inside the
// namespace of run.sh, on ports it does not slow down.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, readdirSync, rmSync, writeFileSync } from 'node:fs';
import { createServer } from 'node:net';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
    launchBrowser, until, BIN, LAN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp, nodeState,
    trustEachOther, openNodePages,
} from './helpers.mjs';

const MANY = 1000;

// Every file below a folder, as paths relative to it.
function filesBelow(root, prefix = '') {
    const out = [];
    for (const entry of readdirSync(join(root, prefix), { withFileTypes: true })) {
        const path = prefix ? `${prefix}/${entry.name}` : entry.name;
        if (entry.isDirectory()) out.push(...filesBelow(root, path));
        else out.push(path);
    }
    return out.sort();
}
// A received name without the seconds prefix of its file name.
const shown = (name) => name.replace(/(^|\/)\d+_(?=[^/]+$)/, '$1');

test('a folder to two devices, 1,000 small files, and the queue after a reload', { timeout: 300_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });
    const A = { name: 'A', p2p: 9450, ui: 9090 };
    const B = { name: 'B', p2p: 9451, ui: 9091 };
    const C = { name: 'C', p2p: 9452, ui: 9092 };
    const nodes = [A, B, C];
    let browser;
    let silent;
    const pageErrors = [];
    process.once('exit', () => nodes.forEach((n) => n.proc?.kill('SIGKILL')));
    const work = join(OUTPUT, `folders-${process.pid}`);
    try {
        for (const node of nodes) startNode(node, 'folders');
        for (const node of nodes) {
            await waitUp(node);
            const s = await nodeState(node);
            node.fp = s.my_fingerprint;
        }
        for (const other of [B, C]) await trustEachOther(A, other);

        // the folder: nested folders, a hidden one, and names in Russian
        const tree = join(work, 'tree');
        const contents = {
            'Отпуск/a.txt': Buffer.from('первый файл'),
            'Отпуск/2026/лето/b.bin': randomBytes(40_000),
            'Отпуск/.git/config': Buffer.from('[core]'),
        };
        for (const [path, data] of Object.entries(contents)) {
            mkdirSync(join(tree, path, '..'), { recursive: true });
            writeFileSync(join(tree, path), data);
        }
        // where each lands: the hidden folder comes out visible
        const landing = { 'Отпуск/a.txt': 'Отпуск/a.txt', 'Отпуск/2026/лето/b.bin': 'Отпуск/2026/лето/b.bin', 'Отпуск/.git/config': 'Отпуск/git/config' };

        browser = await launchBrowser();
        await openNodePages(browser, [A, B], pageErrors);
        const page = A.page;
        for (const other of [B, C]) {
            await until(async () => !(await page.locator(`#target-peer option[value="${other.fp}"]`).evaluate((o) => o.disabled)),
                { timeout: 15_000, what: `${other.name} offered as a recipient` });
        }

        await t.test('a folder picked goes to two devices, each delivery with its own outcome', async () => {
            await page.locator('#target-peer').selectOption(B.fp);
            const more = page.locator('#more-recipients');
            assert.ok(await more.isVisible(), 'with two trusted devices the others can be ticked');
            assert.equal(await more.locator('input').count(), 1, 'the device in the list is not offered again');
            await more.getByLabel(/C/).check();
            await page.locator('#folder-input').setInputFiles(join(tree, 'Отпуск'));
            const items = page.locator('#queue-list .queue-item');
            let seen = [];
            await until(async () => {
                seen = await items.allInnerTexts();
                return (await page.locator('#queue-list .queue-item.done').count()) === 6;
            }, { timeout: 30_000, what: () => `six deliveries done: ${JSON.stringify(seen)}` });
            const rows = (await items.allInnerTexts()).map((row) => row.replace(/\s+/g, ' '));
            for (const path of Object.keys(contents)) {
                for (const other of [B, C])
                    assert.ok(rows.some((row) => row.includes(`${path} → ${other.name}`)), `${path} to ${other.name} in ${rows}`);
            }
            for (const other of [B, C]) {
                const names = (await nodeState(other)).media.map((m) => m.filename);
                assert.deepEqual(names.map(shown).sort(), Object.values(landing).sort());
                const root = join(other.dir, 'received_media');
                const onDisk = filesBelow(root).filter((n) => !n.startsWith('.') && !n.includes('/.'));
                assert.deepEqual(onDisk, [...names].sort(), 'the list names the files as the folders hold them');
                for (const [path, where] of Object.entries(landing)) {
                    const name = names.find((n) => shown(n) === where);
                    assert.ok(readFileSync(join(root, name)).equals(contents[path]), `${where} on ${other.name}`);
                }
            }
            // B's page lists them with their folders, and opens one by its path
            const links = B.page.locator('#disk-media .file-link');
            await until(async () => (await links.count()) === 3, { timeout: 5000, what: 'three files on B\'s page' });
            const texts = (await links.allInnerTexts()).map((x) => x.replace(/ [↗⬇]$/, ''));
            assert.deepEqual(texts.sort(), Object.values(landing).sort());
            const href = await links.filter({ hasText: 'лето/b.bin' }).getAttribute('href');
            const served = await B.page.evaluate(async (url) => new Uint8Array(await (await fetch(url)).arrayBuffer()).length, href);
            assert.equal(served, 40_000);
            await page.screenshot({ path: join(OUTPUT, 'folders-two-recipients.png'), fullPage: true });
        });

        await t.test(`${MANY} small files of one folder`, async () => {
            const many = join(work, 'many');
            for (let i = 0; i < MANY; i++) {
                const folder = join(many, 'Много', `часть ${i % 10}`);
                mkdirSync(folder, { recursive: true });
                writeFileSync(join(folder, `файл-${String(i).padStart(4, '0')}.bin`), randomBytes(10 * 1024));
            }
            await more_off(page);
            await page.locator('#target-peer').selectOption(C.fp);
            const started = Date.now();
            await page.locator('#folder-input').setInputFiles(join(many, 'Много'));
            let summary = '';
            await until(async () => {
                summary = await page.locator('#queue-summary').innerText();
                return (await page.locator('#queue-list .queue-item.done').count()) === 6 + MANY;
            }, { timeout: 120_000, interval: 200, what: () => `all ${MANY} done: ${summary}` });
            const seconds = (Date.now() - started) / 1000;
            console.log(`# figure: ${MANY} files of 10 KiB from the page: ${seconds.toFixed(2)} s, ${(MANY / seconds).toFixed(0)} files/s`);
            assert.equal(await page.locator('#queue-list .queue-item.failed').count(), 0);
            assert.match(await page.locator('#queue-summary').innerText(), new RegExp(`доставлено ${6 + MANY} из ${6 + MANY}`));
            const received = filesBelow(join(C.dir, 'received_media', 'Много'));
            assert.equal(received.length, MANY);
            assert.deepEqual([...new Set(received.map((n) => n.split('/')[0]))].sort(),
                Array.from({ length: 10 }, (_, i) => `часть ${i}`).sort());
            // nothing waits: a reload leaves an empty queue for the next step
            await page.reload();
            await until(async () => (await page.locator('#queue-list .queue-item').count()) === 0, { what: 'an empty queue' });
        });

        await t.test('files waiting when the page is reloaded come back to be picked again', async () => {
            // C is replaced by a listener that never answers: the first deliveries hang (four small ones go at
            // once), the others wait
            await stopNode(C);
            const held = [];
            silent = createServer((socket) => held.push(socket));
            await new Promise((resolve) => silent.listen(C.p2p, LAN, resolve));
            const files = Array.from({ length: 10 }, (_, i) => {
                const path = join(work, `x${i}.txt`);
                writeFileSync(path, 'x'.repeat(100 + i));
                return path;
            });
            await page.locator('#target-peer').selectOption(C.fp);
            await page.locator('#media-input').setInputFiles(files);
            await page.locator('#send-media-btn').click();
            const rowNames = async (selector) => (await page.locator(selector).allInnerTexts()).map((row) => /x\d\.txt/.exec(row)[0]);
            await until(async () => (await page.locator('#queue-list .queue-item.sending').count()) === 4,
                { timeout: 10_000, what: 'four sending' });
            const waiting = await rowNames('#queue-list .queue-item.waiting');
            assert.equal(waiting.length, 6);

            await page.reload();
            const lost = page.locator('#queue-list .queue-item.lost');
            let seen = [];
            await until(async () => {
                seen = await page.locator('#queue-list .queue-item, #history-list .history-item').allInnerTexts();
                return (await lost.count()) > 0 && seen.filter((row) => /x\d\.txt/.test(row)).length === 10;
            }, { timeout: 10_000, what: () => `all ten shown again: ${JSON.stringify(seen)}` });
            // nothing vanished: each file is either to be picked again, with its size and recipient, or in the
            // node's list of deliveries (those under way when the page went)
            const lostNames = await rowNames('#queue-list .queue-item.lost');
            assert.ok(lostNames.every((name) => waiting.includes(name)), `${lostNames} were waiting`);
            for (const row of await lost.allInnerTexts()) {
                const i = Number(/x(\d)\.txt/.exec(row)[1]);
                assert.match(row.replace(/\s+/g, ' '), new RegExp(`x${i}\\.txt → C · ${100 + i} Б нужно выбрать снова`));
            }
            assert.ok(await page.locator('#pending-files').isVisible());
            assert.match(await page.locator('#pending-files-text').innerText(), new RegExp(`${lostNames.length} ещё не отправленным файлам`));
            await page.screenshot({ path: join(OUTPUT, 'folders-after-reload.png'), fullPage: true });

            // C comes back; picking the files again sends the two that waited, to C
            // the connections it held go too (close waits for them)
            for (const socket of held) socket.destroy();
            await new Promise((resolve) => silent.close(resolve));
            silent = null;
            startNode(C, 'folders');
            await waitUp(C);
            await page.locator('#pending-files-input').setInputFiles(files);
            await until(async () => {
                seen = await page.locator('#queue-list .queue-item').allInnerTexts();
                return (await page.locator('#queue-list .queue-item.done').count()) === lostNames.length;
            }, { timeout: 60_000, what: () => `the files picked again delivered: ${JSON.stringify(seen)}` });
            const names = (await nodeState(C)).media.map((m) => shown(m.filename));
            assert.deepEqual(readdirSync(join(C.dir, 'received_media')).filter((n) => /_x\d\.txt$/.test(n)).map(shown).sort(),
                [...lostNames].sort(), 'only those picked again arrived: the silent listener took none');
            assert.ok(lostNames.every((name) => names.includes(name)), String(names));
            assert.equal(await page.locator('#pending-files').isVisible(), false);
            // nothing is remembered once nothing waits
            await until(async () => (await page.evaluate(() => localStorage.getItem('tessaly-pending-files'))) === null,
                { timeout: 5000, what: 'the remembered list gone' });
        });

        assert.deepEqual(pageErrors, []);
    } finally {
        if (silent) silent.close();
        await browser?.close();
        for (const node of nodes) await stopNode(node);
        rmSync(work, { recursive: true, force: true });
        for (const node of nodes) if (node.dir) rmSync(node.dir, { recursive: true, force: true });
    }
});

// Unticks every other recipient, so that what follows goes to the one in the list alone.
async function more_off(page) {
    await page.evaluate(() => {
        for (const box of document.querySelectorAll('#more-recipients-list input:checked')) box.click();
    });
}
