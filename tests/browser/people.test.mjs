// The page as people meet it off the happy path, on two real nodes A and B, at desktop size (A) and at a
// phone's size (B: 390 × 844, device scale 3, touch): trust after comparing PINs, a refused attempt and
// what each side is told, several files in a queue with a cancel, the banner when the node is gone, trust
// and the received list after restarts, a damaged trust file, received files that must not run as pages,
// long texts, the title counting new items. Screenshots go to output/. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, readFileSync, rmSync, writeFileSync, existsSync, statSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
    launchBrowser, makePng, sleep, until, text, shown, GREEN, RED, expectStatus, BIN, LAN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp, nodeState, openPage as openPrintedAddress,
} from './helpers.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1280, height: 900 } };
const BASE_TITLE = 'Tessaly — Постоянный PIN | Текст в ОЗУ | Медиа на Диск';

const state = nodeState;
const peerRow = (page, pin) => page.locator('#peers-list > *', { hasText: `[${pin}]` });
const squash = (s) => s.replace(/\s+/g, ' ').trim();
const shot = (page, name) => page.screenshot({ path: join(OUTPUT, `${name}.png`), fullPage: false });

async function trustOnPage(node, other) {
    const row = peerRow(node.page, other.pin);
    await until(async () => (await row.count()) === 1, { timeout: 15_000, what: `${other.name} listed on ${node.name}` });
    await row.getByRole('button', { name: 'Заверить' }).click();
    assert.equal(await text(node.page, '#trust-question'), `PIN на экране другого устройства: ${other.pin} — совпадает?`);
    await node.page.locator('#trust-confirm').click();
    await expectStatus(node.page, 'Сертификат устройства заверен', GREEN);
}

test('people off the happy path, on two real nodes', { timeout: 420_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    const B = { name: 'B', p2p: 9444, ui: 9081 }; // run.sh slows traffic to 9444 down: files take a while
    let browser;
    const pageErrors = [];
    process.once('exit', () => [A, B].forEach((n) => n.proc?.kill('SIGKILL')));

    async function openPage(node, options) {
        node.context = await browser.newContext({ acceptDownloads: true, ...options });
        node.page = await node.context.newPage();
        node.page.on('pageerror', (error) => pageErrors.push(`${node.name}: ${error.message}`));
        await openPrintedAddress(node.page, node);
        await until(async () => (await text(node.page, '#my-name')) === `Устройство: ${node.name}`, { what: `page of ${node.name}` });
    }

    let failed = false;
    const step = (name, fn) => t.test(name, async (st) => {
        if (failed) return st.skip('an earlier step failed');
        try {
            await fn();
        } catch (error) {
            failed = true;
            for (const n of [A, B]) await n.page?.screenshot({ path: join(OUTPUT, `people-failed-${n.name}.png`), fullPage: true }).catch(() => {});
            throw error;
        }
    });

    try {
        for (const node of [A, B]) startNode(node, 'people');
        for (const node of [A, B]) await waitUp(node);
        for (const node of [A, B]) {
            const s = await state(node);
            node.fp = s.my_fingerprint;
            node.pin = s.my_pin;
        }
        browser = await launchBrowser();
        await openPage(A, DESKTOP);
        await openPage(B, PHONE);

        await step('phone: a newcomer meets the device list first, then the send card and the incoming items; tap targets are 44 px', async () => {
            const layout = await B.page.evaluate(() => {
                const top = (id) => document.getElementById(id).getBoundingClientRect().top + window.scrollY;
                return {
                    send: top('send-card'), texts: top('texts-card'), media: top('media-card'), devices: top('devices-card'),
                    width: document.documentElement.scrollWidth,
                };
            });
            // nothing is trusted yet: the device list comes first, then what the user came for
            assert.ok(layout.devices < 844, `device list starts at ${layout.devices}px`);
            assert.ok(layout.devices < layout.send && layout.send < layout.texts && layout.texts < layout.media,
                JSON.stringify(layout));
            assert.ok(layout.width <= 390, `no sideways scrolling: ${layout.width}px`);
            const small = await B.page.evaluate(() => [...document.querySelectorAll('button, select, input')]
                .filter((n) => n.offsetParent !== null)
                .map((n) => ({ what: n.id || n.textContent.trim(), h: n.getBoundingClientRect().height }))
                .filter((n) => n.h < 44));
            assert.deepEqual(small, []);
            await shot(B.page, 'phone-B-first-screen');
        });

        await step('peers find each other; trusting asks to compare the PIN, and cancel trusts nothing', async () => {
            await A.page.locator('#manual-ip-input').fill(`${LAN}:${B.p2p}`);
            await A.page.locator('#btn-find').click();
            await expectStatus(A.page, `Узел ${LAN} подключен (оба устройства обменялись PIN-кодами)!`, GREEN, 10_000);
            const row = peerRow(A.page, B.pin);
            await until(async () => (await row.count()) === 1, { what: 'B on A' });
            await row.getByRole('button', { name: 'Заверить' }).click();
            assert.equal(await shown(A.page, '#trust-dialog'), true);
            await shot(A.page, 'desktop-A-trust-dialog');
            await A.page.locator('#trust-cancel').click();
            await sleep(300);
            assert.equal((await state(A)).peers.find((p) => p.id === B.fp).verified, false);
            await trustOnPage(A, B);
        });

        await step('B does not trust A yet: A is told what to do, B shows the attempt and trusts from it', async () => {
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#text-input').fill('первая попытка');
            await A.page.locator('#btn-send-text').click();
            const message = await expectStatus(A.page, /^Удаленный узел отклонил запрос: /, RED, 35_000);
            assert.ok(message.includes(`устройство 'B' ещё не заверило это устройство`), message);
            assert.ok(message.includes(`'A' (PIN ${A.pin})`), message);
            await sleep(4500); // errors stay until the next action
            assert.equal((await A.page.locator('#status').textContent()), message);

            const notice = B.page.locator('#refused-list .notice');
            await until(async () => (await notice.count()) === 1, { timeout: 10_000, what: 'notice on B' });
            const shownText = squash(await notice.innerText());
            assert.ok(shownText.startsWith(`Устройство A [${A.pin}] пыталось отправить сюда текст`), shownText);
            const logs = (await state(B)).logs.join('\n');
            assert.match(logs, new RegExp(`Отклонён текст от незаверенного устройства 'A' \\[${A.pin}\\]`));
            await shot(B.page, 'phone-B-refused-notice');
            await notice.getByRole('button', { name: 'Сравнить PIN и заверить' }).click();
            assert.equal(await text(B.page, '#trust-question'), `PIN на экране другого устройства: ${A.pin} — совпадает?`);
            await B.page.locator('#trust-confirm').click();
            await expectStatus(B.page, 'Сертификат устройства заверен', GREEN);
            await until(async () => (await notice.count()) === 0, { what: 'notice gone after trusting' });

            await A.page.locator('#btn-send-text').click();
            await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);
        });

        await step('phone: Enter breaks the line, the button sends; the title counts what arrived unseen', async () => {
            await B.page.locator('#target-peer').selectOption(A.fp);
            const box = B.page.locator('#text-input');
            await box.fill('');
            await box.tap();
            await B.page.keyboard.type('строка 1');
            await B.page.keyboard.press('Enter');
            await B.page.keyboard.type('строка 2');
            assert.equal(await box.inputValue(), 'строка 1\nстрока 2');
            await B.page.locator('#btn-send-text').tap();
            await expectStatus(B.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);

            // everything received so far is on the page before the user looks away
            const held = (await state(B)).texts.length;
            await until(async () => (await B.page.locator('#ram-texts > .item').count()) === held, { what: 'texts drawn on B' });
            await sleep(600);
            await B.page.evaluate(() => window.dispatchEvent(new Event('blur')));
            for (const words of ['раз', 'два']) {
                await A.page.locator('#text-input').fill(words);
                await A.page.locator('#btn-send-text').click();
                await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);
            }
            let title = '';
            await until(async () => (title = await B.page.title()) === `(2) ${BASE_TITLE}`,
                { what: () => `two new items in the title, seen "${title}"` });
            await B.page.evaluate(() => window.dispatchEvent(new Event('focus')));
            await until(async () => (await B.page.title()) === BASE_TITLE, { what: 'title back once looked at' });
        });

        await step('a long text is shown collapsed and opens whole', async () => {
            const long = Array.from({ length: 4000 }, (_, i) => `строка журнала ${i}`).join('\n');
            await A.page.evaluate(async ([peer, text]) => {
                const r = await fetch('/ui/send-text', { method: 'POST', headers: { 'Content-Type': 'application/json' },
                    body: JSON.stringify({ peer_id: peer, text }) });
                if (!r.ok) throw new Error(await r.text());
            }, [B.fp, long]);
            const entry = B.page.locator('#ram-texts > .item').first();
            await until(async () => (await entry.innerText()).includes('строка журнала 0'), { what: 'long text on B' });
            const collapsed = await entry.locator('.text-body').textContent();
            assert.ok(collapsed.length < 1300 && collapsed.endsWith('…'), `collapsed to ${collapsed.length}`);
            await entry.getByRole('button', { name: /^Показать полностью/ }).tap();
            assert.equal(await entry.locator('.text-body').textContent(), long);
            await entry.getByRole('button', { name: 'Свернуть' }).tap();
        });

        const files = [
            { name: 'один.png', mimeType: 'image/png', buffer: makePng(8, 8) },
            { name: 'большой.bin', mimeType: 'application/octet-stream', buffer: randomBytes(6 * 1024 * 1024) },
            { name: 'три.txt', mimeType: 'text/plain', buffer: Buffer.from('третий файл') },
        ];
        const late = { name: 'позже.txt', mimeType: 'text/plain', buffer: Buffer.from('выбран во время отправки') };
        await step('several files go one after another; a pick during the send joins; the big one is cancelled', async () => {
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#media-input').setInputFiles(files);
            await A.page.locator('#send-media-btn').click();
            const items = A.page.locator('#queue-list .queue-item');
            await until(async () => (await items.count()) === 3, { what: 'three in the queue' });
            const sending = A.page.locator('#queue-list .queue-item.sending', { hasText: 'большой.bin' });
            await until(async () => (await sending.count()) === 1, { timeout: 30_000, what: 'the big file under way' });
            await A.page.locator('#media-input').setInputFiles([late]);
            await until(async () => (await items.count()) === 4, { what: 'the late pick joined the queue' });
            assert.match(squash(await items.nth(2).innerText()), /^три\.txt .* в очереди/);
            await until(async () => /отправляется \d+%/.test(await sending.innerText()), { timeout: 20_000, what: 'progress of the big file' });
            await shot(A.page, 'desktop-A-queue');
            await sending.getByRole('button', { name: 'Отменить' }).click();
            await until(async () => (await A.page.locator('#queue-list .queue-item.done').count()) === 3,
                { timeout: 60_000, what: 'the other three delivered' });
            const outcome = await items.evaluateAll((ns) => ns.map((n) => n.className.replace('item queue-item ', '')));
            assert.deepEqual(outcome, ['done', 'cancelled', 'done', 'done']);
            await shot(A.page, 'desktop-A-queue-finished');
            const received = (await state(B)).media.map((m) => m.filename.replace(/^\d+_/, '')).sort();
            assert.deepEqual(received, ['один.png', 'позже.txt', 'три.txt'].sort());
            // finished and failed deliveries stay until dismissed
            await items.first().getByRole('button', { name: 'Убрать' }).click();
            assert.equal(await items.count(), 3);
        });

        await step('received files cannot run as pages of the control origin', async () => {
            const evil = '<script>parent.__pwned = 1; fetch("/ui/clear-ram", {method: "POST"});</script>';
            const payloads = [
                { name: 'страница.html', mimeType: 'text/html', buffer: Buffer.from(`<!doctype html>${evil}`) },
                { name: 'картинка.svg', mimeType: 'image/svg+xml',
                    buffer: Buffer.from(`<svg xmlns="http://www.w3.org/2000/svg"><script>parent.__pwned = 2;</script></svg>`) },
                { name: 'притворщик.png', mimeType: 'image/png', buffer: Buffer.from(`<html>${evil}</html>`) },
            ];
            for (const p of payloads) {
                const status = await A.page.evaluate(async ([peer, name, type, bytes]) => {
                    const r = await fetch('/ui/send-media', { method: 'POST', body: new Uint8Array(bytes),
                        headers: { 'X-Target-Id': peer, 'X-Filename': encodeURIComponent(name), 'Content-Type': type } });
                    return r.status;
                }, [B.fp, p.name, p.mimeType, [...p.buffer]]);
                assert.equal(status, 200, p.name);
            }
            const media = (await state(B)).media;
            const textsBefore = (await state(B)).texts.length;
            const page = B.page;
            for (const p of payloads) {
                const item = media.find((m) => m.filename.endsWith('_' + p.name));
                assert.ok(item, p.name);
                const href = '/ui/files/' + encodeURIComponent(item.filename);
                const answer = await page.request.get(B.origin + href);
                const headers = answer.headers();
                assert.equal(headers['x-content-type-options'], 'nosniff', p.name);
                assert.equal(headers['content-security-policy'], 'sandbox', p.name);
                if (p.name.endsWith('.png')) {
                    assert.equal(headers['content-type'], 'image/png');
                } else {
                    assert.equal(headers['content-type'], 'application/octet-stream', p.name);
                    assert.match(headers['content-disposition'], /^attachment; filename\*=UTF-8''/, p.name);
                }
                // framed on the control page and opened as a page of its own: no script of it runs
                await page.evaluate((src) => new Promise((resolve) => {
                    const frame = document.createElement('iframe');
                    frame.src = src;
                    frame.addEventListener('load', resolve);
                    document.body.append(frame);
                    setTimeout(resolve, 3000);
                }), href);
                const download = page.waitForEvent('download', { timeout: 5000 }).catch(() => null);
                const tab = await B.context.newPage();
                await tab.goto(B.origin + href).catch(() => {}); // a download aborts the navigation
                await download;
                await sleep(500);
                assert.equal(await tab.evaluate(() => window.__pwned).catch(() => undefined), undefined, p.name);
                await tab.close();
            }
            await sleep(1000);
            assert.equal(await page.evaluate(() => window.__pwned), undefined);
            assert.equal((await state(B)).texts.length, textsBefore, 'no script cleared the texts');
            await page.evaluate(() => document.querySelectorAll('body > iframe').forEach((f) => f.remove()));
        });

        await step('a page whose node is gone says so, and recovers when it answers again', async () => {
            await stopNode(A);
            await until(async () => A.page.locator('#offline-banner').isVisible(), { timeout: 10_000, what: 'banner on A' });
            const dot = await A.page.locator('#peers-list .dot').first().evaluate((n) => getComputedStyle(n).backgroundColor);
            assert.equal(dot, 'rgb(100, 116, 139)', 'nothing shown online while the node is gone');
            await shot(A.page, 'desktop-A-node-gone');
        });

        await step('after both restart, trust and the received list are still there', async () => {
            await stopNode(B);
            const trustFile = join(B.dir, '.trusted_9444.json');
            assert.ok(existsSync(trustFile));
            assert.equal(statSync(trustFile).mode & 0o777, 0o600);
            for (const node of [A, B]) startNode(node, 'people');
            for (const node of [A, B]) await waitUp(node);
            await until(async () => !(await A.page.locator('#offline-banner').isVisible()), { timeout: 10_000, what: 'banner gone' });
            await B.page.reload();
            for (const [node, other] of [[A, B], [B, A]]) {
                const row = peerRow(node.page, other.pin);
                await until(async () => (await row.count()) === 1 && squash(await row.innerText()).includes('Статус: Заверен'),
                    { timeout: 15_000, what: `${other.name} trusted on ${node.name} after restart` });
            }
            const entries = B.page.locator('#disk-media > .item');
            await until(async () => (await entries.count()) === 6, { what: 'six received files listed after restart' });
            const listed = await entries.evaluateAll((ns) => ns.map((n) => n.innerText.replace(/\s+/g, ' ')));
            for (const name of ['один.png', 'три.txt', 'позже.txt']) {
                assert.ok(listed.some((l) => l.startsWith('От: A ') && l.includes(`${name} ↗`)), `${name}: ${listed.join(' | ')}`);
            }
            // texts deliver at once after the restart, with no new trust
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#text-input').fill('после перезапуска');
            await A.page.locator('#btn-send-text').click();
            await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);
            await shot(B.page, 'phone-B-after-restart');
            await B.page.screenshot({ path: join(OUTPUT, 'phone-B-after-restart-full.png'), fullPage: true });
            await A.page.screenshot({ path: join(OUTPUT, 'desktop-A-after-restart-full.png'), fullPage: true });
        });

        await step('a damaged trust file is reported and the node starts with no trusted peers', async () => {
            await stopNode(B);
            const trustFile = join(B.dir, '.trusted_9444.json');
            writeFileSync(trustFile, '{"trusted": [{"fingerprint": ');
            // a file placed by hand shows an unknown sender
            writeFileSync(join(B.dir, 'received_media', 'вручную.pdf'), '%PDF-1.4');
            startNode(B, 'people');
            await waitUp(B);
            const s = await state(B);
            assert.ok(s.logs.some((l) => l.includes('Файл заверенных устройств .trusted_9444.json повреждён (not valid JSON)')),
                s.logs.join('\n'));
            assert.ok(existsSync(trustFile + '.damaged'));
            assert.equal(readFileSync(trustFile + '.damaged', 'utf8'), '{"trusted": [{"fingerprint": ');
            await B.page.reload();
            const entry = B.page.locator('#disk-media > .item', { hasText: 'вручную.pdf' });
            await until(async () => (await entry.count()) === 1, { what: 'hand-placed file listed' });
            assert.match(squash(await entry.innerText()), /^От: Неизвестный отправитель /);
            await until(async () => (await state(B)).peers.some((p) => p.id === A.fp), { timeout: 15_000, what: 'A rediscovered' });
            assert.equal((await state(B)).peers.find((p) => p.id === A.fp).verified, false);
        });

        assert.deepEqual(pageErrors, []);
    } finally {
        await browser?.close().catch(() => {});
        for (const node of [A, B]) {
            await stopNode(node);
            if (node.dir) rmSync(node.dir, { recursive: true, force: true });
        }
    }
});
