// The user's whole road through two real nodes, A and B, driven only by clicking and typing on their pages.
// The nodes broadcast and probe their LAN, so this file must run inside a network namespace of its own
// (tests/browser/run.sh makes one); it refuses to start them in the machine's own namespace.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { spawnSync } from 'node:child_process';
import { mkdirSync, readFileSync, readdirSync, writeFileSync, rmSync, statSync, openSync, writeSync, closeSync, unlinkSync } from 'node:fs';
import { createHash, randomBytes } from 'node:crypto';
import { join } from 'node:path';
import {
    launchBrowser, makePng, sleep, until, onElement, text, shown, GREEN, RED, STATUS_MS, statusLine, expectStatus, formatBytes, BIN, LAN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp, nodeState, openPage, printedAddress, forceRecipient,
} from './helpers.mjs';

const NODES = [
    { name: 'A', p2p: 9443, ui: 9080 },
    { name: 'B', p2p: 9444, ui: 9081 },
];

// A file of size bytes on disk, random-looking without being held whole (a random 1 MiB block, each copy
// stamped with its index); its SHA-256.
function writeLargeFile(path, size) {
    const block = randomBytes(1 << 20);
    const hash = createHash('sha256');
    const fd = openSync(path, 'w');
    try {
        for (let written = 0, index = 0; written < size; index++) {
            block.writeUInt32LE(index, 0);
            const piece = block.subarray(0, Math.min(block.length, size - written));
            writeSync(fd, piece);
            hash.update(piece);
            written += piece.length;
        }
    } finally {
        closeSync(fd);
    }
    return hash.digest('hex');
}

function fileDigest(path) {
    return createHash('sha256').update(readFileSync(path)).digest('hex');
}

// A kB field of the node's /proc status (VmRSS, VmHWM) in bytes; clear_refs 5 starts a new peak.
function procBytes(node, field) {
    const line = readFileSync(`/proc/${node.proc.pid}/status`, 'utf8').split('\n').find((l) => l.startsWith(field + ':'));
    return Number(line.split(/\s+/)[1]) * 1024;
}
const MIB = 1 << 20;

// One row of the peer list, found by the PIN it shows.
const peerRow = (page, pin) => page.locator('#peers-list > *', { hasText: `[${pin}]` });
const squash = (s) => s.replace(/\s+/g, ' ').trim();

test('the road of a user through two nodes', { timeout: 240_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });

    const [A, B] = NODES.map((n) => ({ ...n }));
    let browser;
    const pageErrors = [];
    const dialogs = [];
    process.once('exit', () => [A, B].forEach(stopNode));
    try {
        for (const node of [A, B]) startNode(node, 'road');
        for (const node of [A, B]) await waitUp(node);
        browser = await launchBrowser();
        for (const node of [A, B]) {
            node.context = await browser.newContext({ acceptDownloads: true, viewport: { width: 1200, height: 1000 } });
            await node.context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin: node.origin });
            node.page = await node.context.newPage();
            node.page.on('pageerror', (error) => pageErrors.push(`${node.name}: ${error.message}`));
            node.page.on('dialog', (dialog) => {
                dialogs.push(dialog.message());
                dialog.dismiss().catch(() => {});
            });
            const state = await nodeState(node);
            node.fp = state.my_fingerprint;
            node.pin = state.my_pin;
        }

        // Steps run in order; once one fails the later ones have nothing to stand on and are skipped.
        let failed = false;
        const step = (name, fn) => t.test(name, async (st) => {
            if (failed) {
                st.skip('an earlier step failed');
                return;
            }
            try {
                await fn();
            } catch (error) {
                failed = true;
                throw error;
            }
        });

        await step('each page shows its own node, with the range field filled from the LAN address', async () => {
            for (const node of [A, B]) {
                const page = node.page;
                await openPage(page, node);
                await until(async () => (await text(page, '#my-name')) === `Устройство: ${node.name}`,
                    { what: `name on ${node.name}` });
                assert.match(node.pin, /^[0-9A-F]{8}$/);
                assert.equal(node.pin, node.fp.slice(0, 8).toUpperCase());
                assert.equal(await text(page, '#my-pin'), node.pin);
                assert.equal(await text(page, '#my-ip'), `Наш адрес: ${LAN}:${node.p2p} | ID: ${node.fp.slice(0, 20)}...`);
                const prefix = LAN.split('.').slice(0, 3).join('.');
                assert.equal(await page.locator('#scan-range-input').inputValue(), `${prefix}.1-254`);
            }
        });

        await step('the printed address leaves an HttpOnly, strict cookie; a browser without it is refused', async () => {
            for (const node of [A, B]) {
                const cookies = await node.context.cookies(node.origin);
                const cookie = cookies.find((c) => c.name === `tessaly_k_${node.ui}`);
                assert.ok(cookie, `cookie of ${node.name}: ${JSON.stringify(cookies)}`);
                assert.equal(cookie.value, new URL(printedAddress(node)).searchParams.get('k'));
                assert.equal(cookie.httpOnly, true);
                assert.equal(cookie.sameSite, 'Strict');
                assert.equal(cookie.path, '/');
                assert.equal(await node.page.evaluate(() => document.cookie), '', 'the page\'s script cannot read it');
                assert.equal(node.page.url(), `${node.origin}/`, 'the secret is gone from the address bar');
            }
            const stranger = await browser.newContext();
            try {
                const page = await stranger.newPage();
                const answer = await page.goto(`${A.origin}/`);
                assert.equal(answer.status(), 401);
                assert.match(await page.locator('body').innerText(),
                    /Откройте адрес страницы управления, который узел напечатал при запуске/);
                const api = await page.evaluate(async () => (await fetch('/ui/state')).status);
                assert.equal(api, 401);
                // A wrong secret in the address gives no cookie.
                await page.goto(`${A.origin}/?k=${'0'.repeat(32)}`);
                assert.equal((await stranger.cookies(A.origin)).length, 0);
            } finally {
                await stranger.close();
            }
        });

        await step('finding an address: the empty check and an address where nobody answers', async () => {
            const page = A.page;
            await page.locator('#manual-ip-input').fill('   ');
            await page.locator('button:text-is("Найти IP")').click();
            await expectStatus(page, 'Введите IP-адрес устройства', RED);
            await page.locator('#manual-ip-input').fill(`${LAN}:9`);
            await page.locator('button:text-is("Найти IP")').click();
            await expectStatus(page, new RegExp(`^Узел ${LAN.replaceAll('.', '\\.')} недоступен: .+`), RED, 10_000);
            assert.equal(await page.locator('#manual-ip-input').inputValue(), `${LAN}:9`);
        });

        await step('A finds B by its address, and both pages show both PINs', async () => {
            const page = A.page;
            await page.locator('#manual-ip-input').fill(`${LAN}:${B.p2p}`);
            await page.locator('button:text-is("Найти IP")').click();
            await expectStatus(page, `Узел ${LAN} подключен (оба устройства обменялись PIN-кодами)!`, GREEN, 10_000);
            assert.equal(await page.locator('#manual-ip-input').inputValue(), '');
            for (const [node, other] of [[A, B], [B, A]]) {
                const row = peerRow(node.page, other.pin);
                await until(async () => (await row.count()) === 1, { what: `${other.name}'s PIN on ${node.name}` });
                const shownText = squash(await row.innerText());
                assert.ok(shownText.startsWith(`${other.name} (`), shownText);
                assert.ok(shownText.includes(`${LAN}`) && shownText.includes(`:${other.p2p})`), shownText);
                assert.ok(shownText.includes(`PIN: [${other.pin}] | Статус: Не заверен`), shownText);
                assert.equal(await text(node.page, '#my-pin'), node.pin);
            }
        });

        await step('checks before sending, and a send to a peer not yet trusted', async () => {
            const page = A.page;
            await page.locator('#target-peer').selectOption('');
            await page.locator('#text-input').fill('hello');
            await page.locator('button:text-is("Отправить текст в ОЗУ")').click();
            await expectStatus(page, 'Выберите устройство-получатель!', RED);
            await page.locator('#send-media-btn').click();
            await expectStatus(page, 'Выберите устройство-получатель!', RED);
            // an untrusted device is offered but cannot be chosen; the node refuses such a send all the same
            assert.equal(await page.locator(`#target-peer option[value="${B.fp}"]`).evaluate((o) => o.disabled), true);
            await forceRecipient(page, B.fp);
            await page.locator('#text-input').fill('  \n  ');
            await page.locator('button:text-is("Отправить текст в ОЗУ")').click();
            await expectStatus(page, 'Введите текст для отправки!', RED);
            await page.locator('#send-media-btn').click();
            await expectStatus(page, 'Выберите медиафайл!', RED);

            await page.locator('#text-input').fill('too early');
            await page.locator('button:text-is("Отправить текст в ОЗУ")').click();
            await expectStatus(page, `Сначала заверьте сертификат устройства 'B' [PIN: ${B.pin}]!`, RED);
            assert.equal(await page.locator('#text-input').inputValue(), 'too early');
        });

        await step('both users trust each other', async () => {
            for (const [node, other] of [[A, B], [B, A]]) {
                const row = peerRow(node.page, other.pin);
                await row.getByRole('button', { name: 'Заверить' }).click();
                // the page asks to compare the PIN before it trusts
                assert.equal(await text(node.page, '#trust-question'),
                    `PIN на экране другого устройства: ${other.pin} — совпадает?`);
                await node.page.locator('#trust-confirm').click();
                await expectStatus(node.page, 'Сертификат устройства заверен', GREEN);
                await until(async () => squash(await row.innerText()).includes('Статус: Заверен Отозвать'),
                    { what: `${other.name} trusted on ${node.name}` });
                const option = node.page.locator(`#target-peer option[value="${other.fp}"]`);
                await until(async () => (await option.textContent()).endsWith(') ✓'), { what: 'selector shows trust' });
                assert.ok((await option.textContent()).replace(/[\u2068\u2069]/g, "").startsWith(`${other.name} [${other.pin}] (`));
            }
        });

        await step('texts travel both ways, by Enter and by the button, and are shown literally', async () => {
            await A.page.locator('#target-peer').selectOption(B.fp);
            const box = A.page.locator('#text-input');
            await box.fill('');
            await box.click();
            await A.page.keyboard.type('Привет от A');
            await A.page.keyboard.press('Shift+Enter');
            await A.page.keyboard.type('вторая строка');
            await A.page.keyboard.press('Enter');
            await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);
            assert.equal(await box.inputValue(), '');
            const first = B.page.locator('#ram-texts > *').first();
            await until(async () => (await first.innerText()).includes('Привет от A\nвторая строка'),
                { what: 'text on B' });
            assert.match(await first.innerText(), /^От: A/);

            await B.page.locator('#target-peer').selectOption(A.fp);
            await B.page.locator('#text-input').fill('Ответ <b>B</b> & <img src=x onerror=alert(1)>');
            await B.page.locator('button:text-is("Отправить текст в ОЗУ")').click();
            await expectStatus(B.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 35_000);
            const answer = A.page.locator('#ram-texts > *').first();
            await until(async () => (await answer.innerText()).includes('Ответ <b>B</b> & <img src=x onerror=alert(1)>'),
                { what: 'answer on A' });
            assert.equal(await A.page.locator('#ram-texts img').count(), 0);
        });

        await step('a received text is copied to the clipboard', async () => {
            await B.page.locator('#ram-texts > *').first().getByRole('button', { name: 'Скопировать' }).click();
            await expectStatus(B.page, 'Текст скопирован в буфер обмена', GREEN);
            assert.equal(await B.page.evaluate(() => navigator.clipboard.readText()), 'Привет от A\nвторая строка');
        });

        const picture = makePng(1024, 1024, { noise: true });
        const pictureName = 'снимок экрана 1.png';
        await step('a 3 MB picture goes from A to B with progress on both pages', async () => {
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#media-input').setInputFiles({ name: pictureName, mimeType: 'image/png', buffer: picture });
            const seen = { A: new Set(), B: new Set(), disabled: false };
            let watching = true;
            const watch = (async () => {
                while (watching) {
                    for (const node of [A, B]) {
                        const blocks = await node.page.locator('#transfers-list > *')
                            .evaluateAll((ns) => ns.filter((n) => n.isConnected).map((n) => n.innerText.replace(/\s+/g, ' ').trim()))
                            .catch(() => []);
                        for (const b of blocks) seen[node.name].add(b);
                    }
                    if (await A.page.locator('#send-media-btn').isDisabled().catch(() => false)) seen.disabled = true;
                    await sleep(15);
                }
            })();
            // Every message starts a timer that hides the status line 4 s later, and none is cancelled: the
            // timer of the message shown just before would hide this step's message early, perhaps before it
            // is seen, when the transfer takes a few seconds.
            await sleep(STATUS_MS + 200);
            try {
                await A.page.locator('#send-media-btn').click();
                await expectStatus(A.page, `Файл "${pictureName}" успешно передан на диск получателя`, GREEN, 90_000);
                await A.page.screenshot({ path: join(OUTPUT, 'transfer-A.png'), fullPage: true });
                await B.page.screenshot({ path: join(OUTPUT, 'transfer-B.png'), fullPage: true });
                await until(() => [...seen.B].some((b) => b.includes('✓ Завершено')), { timeout: 3000, what: 'done on B' });
            } finally {
                watching = false;
                await watch;
            }
            const moving = (set) => [...set].filter((b) => b.endsWith('Передача по TLS...')).length;
            t.diagnostic(`transfer blocks in progress seen: A ${moving(seen.A)}, B ${moving(seen.B)}`);
            if (process.env.TESSALY_P2P_THROTTLED === '1') {
                // run.sh slows A -> B down to about 2 MB/s: each page refreshes several times meanwhile
                assert.ok(moving(seen.A) > 0, `A never showed the bar under way: ${[...seen.A].join(' || ')}`);
                assert.ok(moving(seen.B) > 0, `B never showed the bar under way: ${[...seen.B].join(' || ')}`);
            }
            const total = ` из ${formatBytes(picture.length)}`;
            const outBlocks = [...seen.A].filter((b) => b.startsWith(`⬆️ Отправка на B: `) && b.includes(pictureName));
            const inBlocks = [...seen.B].filter((b) => b.startsWith(`⬇️ Прием от A: `) && b.includes(pictureName));
            assert.ok(outBlocks.length > 0, `A showed: ${[...seen.A].join(' || ')}`);
            assert.ok(inBlocks.length > 0, `B showed: ${[...seen.B].join(' || ')}`);
            for (const b of [...outBlocks, ...inBlocks]) {
                assert.ok(b.includes(total), b);
                assert.ok(b.endsWith('Передача по TLS...') || (b.includes('✓ Завершено') && b.endsWith('Сохранено на диске')), b);
            }
            assert.ok(inBlocks.some((b) => b.includes(`✓ Завершено ${formatBytes(picture.length)}${total}`)), inBlocks.join(' || '));
            assert.ok(seen.disabled, 'the send button is disabled while the file travels');
            assert.equal(await A.page.locator('#send-media-btn').isDisabled(), false);
            assert.equal(await A.page.locator('#media-input').evaluate((n) => n.files.length), 0);
        });

        await step('B lists the file, previews it and serves it through its link', async () => {
            const entry = B.page.locator('#disk-media > *').first();
            await until(async () => (await entry.count()) === 1 && (await entry.innerText()).includes(pictureName),
                { what: 'media entry on B' });
            const info = await onElement(entry, (n) => ({
                text: n.innerText.replace(/\s+/g, ' ').trim(),
                link: n.querySelector('a').textContent,
                href: n.querySelector('a').getAttribute('href'),
                target: n.querySelector('a').target,
            }));
            // the name is shown without its seconds prefix; the link and the path keep the real name
            assert.equal(info.link, 'снимок экрана 1.png ↗');
            const filename = decodeURIComponent(info.href.slice('/ui/files/'.length));
            assert.match(filename, /^\d+_снимок экрана 1\.png$/);
            assert.equal(info.href, '/ui/files/' + encodeURIComponent(filename));
            assert.equal(info.target, '_blank');
            assert.match(info.text, new RegExp(`^От: A \\S+ ${formatBytes(picture.length)} Удалить снимок экрана 1\\.png ↗ Диск: /`));
            assert.ok(info.text.endsWith(`/received_media/${filename}`), info.text);
            await until(() => onElement(entry.locator('img'), (img) => img.complete && img.naturalWidth === 1024),
                { timeout: 10_000, what: 'preview decoded' });

            // a picture now opens in a new tab instead of downloading, served as itself
            const popup = B.context.waitForEvent('page');
            await entry.locator('a').click();
            const opened = await popup;
            await opened.waitForLoadState();
            assert.equal(decodeURIComponent(new URL(opened.url()).pathname), `/ui/files/${filename}`);
            const answer = await B.page.request.get(B.origin + info.href);
            assert.equal(answer.headers()['content-type'], 'image/png');
            const bytes = await answer.body();
            assert.ok(bytes.equals(picture), `fetched ${bytes.length} bytes, sent ${picture.length}`);
            for (const p of B.context.pages()) if (p !== B.page) await p.close();
        });

        await step('clearing the memory empties the texts and keeps the files', async () => {
            await B.page.locator('button:text-is("Очистить ОЗУ")').click();
            // it asks once before anything goes
            assert.ok((await text(B.page, '#ram-texts')).length > 0 && (await text(B.page, '#ram-texts')) !== 'Буфер ОЗУ пуст');
            await B.page.locator('#clear-confirm-yes').click();
            await expectStatus(B.page, 'Буфер текстовых сообщений в ОЗУ очищен', GREEN);
            assert.equal(await text(B.page, '#ram-texts'), 'Буфер ОЗУ пуст');
            assert.equal(await B.page.locator('#disk-media > *').count(), 1);
            assert.ok((await text(A.page, '#ram-texts')).includes('Ответ'));
        });

        async function watchScan(page) {
            const labels = new Set();
            let disabledSeen = false;
            await until(async () => {
                const label = await text(page, '#scan-label');
                labels.add(label);
                if (await page.locator('#btn-scan-all').isDisabled()) disabledSeen = true;
                return label.includes(' завершено (найдено: ');
            }, { timeout: 60_000, interval: 40, what: 'scan finished' });
            assert.ok([...labels].some((l) => /^Сканирование .+\.\.\. \(найдено: \d+\)$/.test(l)), [...labels].join(' | '));
            assert.ok(disabledSeen, 'scan buttons disabled while the scan runs');
            assert.match(await text(page, '#scan-label'), /^Сканирование .+ завершено \(найдено: \d+\)$/);
            assert.match(await text(page, '#scan-numbers'), /^(\d+) \/ \1 \(100%\)$/);
            assert.equal(await page.locator('#scan-bar-fill').evaluate((n) => n.style.width), '100%');
            assert.equal(await page.locator('#btn-scan-range').isDisabled(), false);
            assert.equal(await shown(page, '#scan-progress-box'), true);
        }

        await step('range scans: the checks, a refused range, a typed range and the whole subnet', async () => {
            const page = A.page;
            const range = page.locator('#scan-range-input');
            const prefilled = await range.inputValue();
            assert.equal(await shown(page, '#scan-progress-box'), false);
            await range.fill('  ');
            await page.locator('#btn-scan-range').click();
            await expectStatus(page, 'Введите диапазон IP (например 192.168.1.1-254 или 192.168.1.10-50)', RED);
            await range.fill('not a range');
            await page.locator('#btn-scan-range').click();
            // the empty-range message may still be showing: wait for the one that follows it
            await expectStatus(page, /^(?!Введите диапазон IP \(например).+/, RED);
            await range.fill(prefilled);
            await page.locator('#btn-scan-range').click();
            await expectStatus(page, 'Сканирование диапазона запущено...', GREEN);
            await watchScan(page);

            await B.page.locator('#btn-scan-all').click();
            await expectStatus(B.page, 'Сканирование диапазона запущено...', GREEN);
            await watchScan(B.page);
        });

        await step('polling known peers on demand', async () => {
            await A.page.locator('button:text-is("Опросить известных")').click();
            await expectStatus(A.page, 'Запущен опрос известных узлов', GREEN);
            const row = peerRow(A.page, B.pin);
            await sleep(1000);
            assert.equal(await onElement(row.locator('.dot'), (n) => getComputedStyle(n).backgroundColor), 'rgb(16, 185, 129)');
        });

        await step('withdrawn trust stops the next text', async () => {
            const row = peerRow(A.page, B.pin);
            await row.getByRole('button', { name: 'Отозвать' }).click();
            await expectStatus(A.page, 'Доверие устройству отозвано', GREEN);
            await until(async () => squash(await row.innerText()).includes('Статус: Не заверен Заверить'),
                { what: 'revoked on A' });
            // the device is no longer offered; the node refuses a send to it all the same
            const option = A.page.locator(`#target-peer option[value="${B.fp}"]`);
            await until(async () => option.evaluate((o) => o.disabled), { what: 'B disabled in the recipient list' });
            assert.equal(await A.page.locator('#target-peer').inputValue(), '');
            await forceRecipient(A.page, B.fp);
            await A.page.locator('#text-input').fill('after revoking');
            await A.page.locator('button:text-is("Отправить текст в ОЗУ")').click();
            await expectStatus(A.page, `Сначала заверьте сертификат устройства 'B' [PIN: ${B.pin}]!`, RED);
            assert.equal((await statusLine(A.page)).visible, true);
        });

        // Watches the transfer blocks of both pages until stopped; what they showed, by node.
        function watchTransfers() {
            const seen = { A: new Set(), B: new Set() };
            let watching = true;
            const done = (async () => {
                while (watching) {
                    for (const node of [A, B]) {
                        const blocks = await node.page.locator('#transfers-list > *')
                            .evaluateAll((ns) => ns.filter((n) => n.isConnected).map((n) => n.innerText.replace(/\s+/g, ' ').trim()))
                            .catch(() => []);
                        for (const b of blocks) seen[node.name].add(b);
                    }
                    await sleep(15);
                }
            })();
            return { seen, stop: async () => { watching = false; await done; } };
        }

        await step('a 300 MiB file, over the old limit of 200 MiB, goes from B to A with both bars and arrives whole', async () => {
            const size = 300 * MIB + 12345;
            const path = join(B.dir, '..', `tessaly-road-upload-${process.pid}.bin`);
            const digest = writeLargeFile(path, size);
            try {
                await B.page.locator('#target-peer').selectOption(A.fp);
                await B.page.locator('#media-input').setInputFiles(path);
                await sleep(STATUS_MS + 200);
                const rest = procBytes(B, 'VmRSS');
                writeFileSync(`/proc/${B.proc.pid}/clear_refs`, '5');
                const watch = watchTransfers();
                try {
                    // the input keeps the picked file's name; the page sends it as X-Filename
                    await B.page.locator('#send-media-btn').click();
                    await expectStatus(B.page, `Файл "${'tessaly-road-upload-' + process.pid + '.bin'}" успешно передан на диск получателя`, GREEN, 180_000);
                } finally {
                    await watch.stop();
                }
                const peak = procBytes(B, 'VmHWM');
                t.diagnostic(`sender B: ${(rest / MIB).toFixed(1)} MiB at rest, ${(peak / MIB).toFixed(1)} MiB at its peak during 300 MiB`);
                assert.ok(peak - rest < 100 * MIB, `the sender held ${((peak - rest) / MIB).toFixed(0)} MiB more than at rest`);
                const moving = (set) => [...set].filter((b) => b.includes('tessaly-road-upload') && b.endsWith('Передача по TLS...')).length;
                t.diagnostic(`300 MiB blocks in progress seen: B ${moving(watch.seen.B)}, A ${moving(watch.seen.A)}`);
                if (process.env.TESSALY_P2P_THROTTLED === '1') {
                    assert.ok(moving(watch.seen.B) > 0, `B never showed the bar under way: ${[...watch.seen.B].join(' || ')}`);
                    assert.ok(moving(watch.seen.A) > 0, `A never showed the bar under way: ${[...watch.seen.A].join(' || ')}`);
                }
                const entry = A.page.locator('#disk-media > *', { hasText: 'tessaly-road-upload' }).first();
                await until(async () => (await entry.count()) === 1, { what: '300 MiB file listed on A' });
                assert.ok((await entry.innerText()).includes(formatBytes(size)), await entry.innerText());
                const saved = readdirSync(join(A.dir, 'received_media')).find((n) => n.endsWith('_tessaly-road-upload-' + process.pid + '.bin'));
                assert.ok(saved, 'saved on A');
                const savedPath = join(A.dir, 'received_media', saved);
                assert.equal(statSync(savedPath).size, size);
                assert.equal(fileDigest(savedPath), digest);
                unlinkSync(savedPath);
            } finally {
                rmSync(path, { force: true });
            }
        });

        await step('a delivery cut at about 60 % waits for the link, and «Повторить» resumes it where it broke off, on both pages', async () => {
            const size = 200 * MIB + 777;
            const name = `tessaly-road-resume-${process.pid}.bin`;
            const path = join(B.dir, '..', name);
            const digest = writeLargeFile(path, size);
            const table = `road_resume_${process.pid}`;
            const nft = (...args) => {
                const r = spawnSync('nft', args, { encoding: 'utf8' });
                assert.equal(r.status, 0, `nft ${args.join(' ')}: ${r.stderr}`);
                return r.stdout;
            };
            const folder = join(A.dir, 'received_media');
            const partial = () => (readdirSync(folder).find((n) => n.startsWith('.part_') && n.endsWith(name)));
            const heldBytes = () => {
                const p = partial();
                if (!p) return -1;
                try {
                    const record = JSON.parse(readFileSync(join(folder, '.resume_' + p.slice('.part_'.length)), 'utf8'));
                    return record.bytes === statSync(join(folder, p)).size ? record.bytes : -1;
                } catch {
                    return -1;
                }
            };
            try {
                nft('add', 'table', 'inet', table);
                nft('add', 'chain', 'inet', table, 'input', '{ type filter hook input priority 0 ; policy accept ; }');
                await B.page.locator('#target-peer').selectOption(A.fp);
                await B.page.locator('#media-input').setInputFiles(path);
                await sleep(STATUS_MS + 200);
                await B.page.locator('#send-media-btn').click();
                await until(() => { const p = partial(); return p && statSync(join(folder, p)).size >= size * 0.6; },
                    { timeout: 120_000, interval: 10, what: '60 % on A' });
                // the link to A's peer port goes; A's end of the connection is aborted at once
                nft('add', 'rule', 'inet', table, 'input', 'tcp', 'dport', String(A.p2p), 'drop');
                spawnSync('ss', ['-K', '-t', 'state', 'established', `( sport = :${A.p2p} )`]);
                // B waits for the link to come back and says so on its bar; the user stops it meanwhile
                await until(async () => /Связь потеряна, повтор через \d+ с…/.test(await text(B.page, '#transfers-list')),
                    { timeout: 30_000, what: 'the retry shown on B' });
                const item = B.page.locator('#queue-list .queue-item', { hasText: name });
                await item.getByRole('button', { name: 'Отменить' }).click();
                await until(async () => (await item.getAttribute('class')).includes('cancelled'),
                    { timeout: 10_000, what: 'the delivery cancelled on B' });
                assert.equal(await item.getByRole('button', { name: 'Убрать' }).count(), 1);
                nft('flush', 'chain', 'inet', table, 'input');
                await until(() => heldBytes() > 0, { timeout: 90_000, what: 'A holding whole chunks of the partial file' });
                const held = heldBytes();

                // the same File again, from its queue item: nothing picked anew
                await sleep(STATUS_MS + 200);
                const watch = watchTransfers();
                const started = Date.now();
                try {
                    await item.getByRole('button', { name: 'Повторить' }).click();
                    await expectStatus(B.page, `Файл "${name}" успешно передан на диск получателя`, GREEN, 180_000);
                } finally {
                    await watch.stop();
                }
                const seconds = (Date.now() - started) / 1000;
                const resumed = (set) => [...set].filter((b) => b.includes(name) && b.includes(`возобновлено с ${formatBytes(held)}`));
                assert.ok(resumed(watch.seen.B).length > 0, `B never said it resumed: ${[...watch.seen.B].join(' || ')}`);
                assert.ok(resumed(watch.seen.A).length > 0, `A never said it resumed: ${[...watch.seen.A].join(' || ')}`);
                const saved = readdirSync(folder).find((n) => n.endsWith('_' + name));
                assert.ok(saved, 'saved on A');
                assert.equal(fileDigest(join(folder, saved)), digest);
                assert.equal(partial(), undefined, 'no partial file left on A');
                t.diagnostic(`resumed from ${held} of ${size} bytes (${(held / size * 100).toFixed(1)} %) in ${seconds.toFixed(2)} s`);
                unlinkSync(join(folder, saved));
            } finally {
                spawnSync('nft', ['delete', 'table', 'inet', table]);
                rmSync(path, { force: true });
            }
        });

        await step('refusals reach the page with their text while the upload is still under way', async () => {
            const path = join(A.dir, '..', `tessaly-road-refused-${process.pid}.bin`);
            writeLargeFile(path, 8 * MIB);
            try {
                // trust was withdrawn by the step before: give it again
                const row = peerRow(A.page, B.pin);
                await row.getByRole('button', { name: 'Заверить' }).click();
                await A.page.locator('#trust-confirm').click();
                await expectStatus(A.page, 'Сертификат устройства заверен', GREEN);
                await until(async () => squash(await row.innerText()).includes('Статус: Заверен Отозвать'),
                    { what: 'B trusted again on A' });
                const rest = procBytes(A, 'VmRSS');
                // an unknown recipient, refused from the head of the upload
                await A.page.locator('#target-peer').evaluate((select) => {
                    const option = document.createElement('option');
                    option.value = 'f'.repeat(64);
                    option.textContent = 'gone';
                    select.appendChild(option);
                    select.value = option.value;
                });
                await A.page.locator('#media-input').setInputFiles(path);
                await sleep(STATUS_MS + 200);
                await A.page.locator('#send-media-btn').click();
                await expectStatus(A.page, /^Получатель не найден( — .+)?$/, RED, 30_000); // the page adds what to do

                // B refuses a chunk part-way: its partial file is taken away while A -> B runs at about 2 MB/s
                await A.page.locator('#target-peer').selectOption(B.fp);
                await A.page.locator('#media-input').setInputFiles(path);
                await sleep(STATUS_MS + 200);
                await A.page.locator('#send-media-btn').click();
                const folder = join(B.dir, 'received_media');
                const partial = () => readdirSync(folder).find((n) => n.startsWith('.part_') && n.includes('tessaly-road-refused'));
                await until(() => { const p = partial(); return p && statSync(join(folder, p)).size >= MIB; },
                    { timeout: 60_000, interval: 20, what: 'a partial file on B' });
                unlinkSync(join(folder, partial()));
                // the receiver's own reason follows the refusal
                await expectStatus(A.page, /^Узел отклонил чанк \(код 409 Conflict\): Чанк не продолжает файл: ожидалось смещение 0( — .+)?$/, RED, 60_000);
                const failed = A.page.locator('#queue-list .queue-item.failed', { hasText: 'tessaly-road-refused' }).first();
                assert.equal(await failed.getByRole('button', { name: 'Повторить' }).count(), 1, 'a failed item offers «Повторить»');
                await until(async () => (await nodeState(A)).transfers.every((r) => !r.filename.includes('tessaly-road-refused')),
                    { what: 'outgoing record gone on A' });
                const incoming = (await nodeState(B)).transfers.find((r) => r.filename.includes('tessaly-road-refused'));
                assert.ok(incoming && !incoming.done, JSON.stringify(incoming));
                // an 8 MiB file goes in chunks of 128 KiB
                assert.equal(incoming.transferred_bytes % (128 * 1024), 0, 'B counts whole chunks only');
                assert.ok(!readdirSync(folder).some((n) => !n.startsWith('.') && n.includes('tessaly-road-refused')), 'no final file on B');

                // B stopped: the delivery cannot start
                stopNode(B);
                await Promise.race([B.exited, sleep(3000)]);
                await A.page.locator('#media-input').setInputFiles(path);
                await sleep(STATUS_MS + 200);
                await A.page.locator('#send-media-btn').click();
                await expectStatus(A.page, /^Ошибка сети при передаче файла: .+/, RED, 60_000);
                await until(async () => procBytes(A, 'VmRSS') < rest + 48 * MIB, { timeout: 10_000, what: 'A back near its memory at rest' });
            } finally {
                rmSync(path, { force: true });
            }
        });

        for (const node of [A, B]) {
            await node.page?.screenshot({ path: join(OUTPUT, `road-${node.name}.png`), fullPage: true }).catch(() => {});
        }
        assert.deepEqual(pageErrors, []);
        assert.deepEqual(dialogs, []);
        // B was stopped on purpose by the last step
        assert.equal(A.proc.exitCode, null, 'node A is still running');
    } finally {
        await browser?.close().catch(() => {});
        for (const node of [A, B]) {
            stopNode(node);
            if (node.exited) await Promise.race([node.exited, sleep(3000)]);
            if (node.dir) rmSync(node.dir, { recursive: true, force: true });
        }
    }
});
