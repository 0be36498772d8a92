// The page's second round on two real nodes, A at desktop size and B at a phone's (390 × 844, touch):
// messages in view where the action was taken, the newcomer's order, untrusted recipients disabled, Russian
// failures with their cause, "Отправка…" while a peer is silent, speed and time left, «Забыть», «Удалить»,
// the confirmation before clearing, contrast, labels, the trust dialog's focus, the clipboard button and the
// notice of an arrival. Screenshots of both sizes go to the output folder. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { existsSync, mkdirSync, readdirSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
    launchBrowser, sleep, until, text, shown, GREEN, RED, expectStatus, BIN, LAN, OUTPUT, inOwnNamespace, startNode,
    stopNode, waitUp, nodeState, openPage as openPrintedAddress,
} from './helpers.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 2, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1280, height: 900 } };

const peerRow = (page, pin) => page.locator('#peers-list > *', { hasText: `[${pin}]` });
const shot = (page, name) => page.screenshot({ path: join(OUTPUT, `feedback-${name}.png`), fullPage: false });

// The element's box lies wholly inside the viewport, and it is shown.
async function inView(locator) {
    return locator.evaluate((node) => {
        const box = node.getBoundingClientRect();
        const style = getComputedStyle(node);
        return style.display !== 'none' && style.visibility !== 'hidden' && box.width > 0 && box.height > 0 &&
            box.top >= 0 && box.left >= 0 && box.bottom <= window.innerHeight && box.right <= window.innerWidth;
    });
}

// Where a message of the last action shows: the bar at the bottom on a phone, the copy beside the control
// on a wide screen.
const messageOf = (page, narrow) => page.locator(narrow ? '#status' : '.local-msg');

async function expectMessageInView(page, narrow, pattern, what) {
    await until(async () => {
        const box = messageOf(page, narrow);
        if ((await box.count()) !== 1) return false;
        return pattern.test(await box.textContent()) && (await inView(box));
    }, { timeout: 15_000, what: () => `${what}: a message ${pattern} in view` });
}

// WCAG contrast of two CSS colours given as rgb()/rgba() (an alpha is laid over the page's background).
function contrast(fg, bg, backdrop) {
    const parse = (c) => c.match(/[\d.]+/g).map(Number);
    const over = (c, under) => {
        const [r, g, b, a = 1] = parse(c);
        const [ur, ug, ub] = under;
        return [r * a + ur * (1 - a), g * a + ug * (1 - a), b * a + ub * (1 - a)];
    };
    const lum = ([r, g, b]) => {
        const f = (v) => { v /= 255; return v <= 0.03928 ? v / 12.92 : ((v + 0.055) / 1.055) ** 2.4; };
        return 0.2126 * f(r) + 0.7152 * f(g) + 0.0722 * f(b);
    };
    const base = over(bg, parse(backdrop));
    const front = over(fg, base);
    const [l1, l2] = [lum(front), lum(base)].sort((x, y) => y - x);
    return (l1 + 0.05) / (l2 + 0.05);
}

test('feedback, order, words and lists on two real nodes', { timeout: 360_000 }, async (t) => {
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

    async function openPage(node, options, init) {
        node.context = await browser.newContext(options);
        if (init) await init(node.context);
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
            for (const n of [A, B]) await n.page?.screenshot({ path: join(OUTPUT, `feedback-failed-${n.name}.png`), fullPage: true }).catch(() => {});
            throw error;
        }
    });

    try {
        for (const node of [A, B]) startNode(node, 'feedback');
        for (const node of [A, B]) await waitUp(node);
        for (const node of [A, B]) {
            const s = await nodeState(node);
            node.fp = s.my_fingerprint;
            node.pin = s.my_pin;
        }
        browser = await launchBrowser();
        // A may read the clipboard and show notices; B may not read it
        await openPage(A, DESKTOP, async (context) => {
            await context.grantPermissions(['clipboard-read', 'clipboard-write', 'notifications'], { origin: A.origin });
            await context.addInitScript(() => {
                window.__notices = [];
                const Real = window.Notification;
                class Recorded extends Real {
                    constructor(title, options) {
                        super(title, options);
                        window.__notices.push({ title, body: options && options.body });
                    }
                }
                Object.defineProperty(Recorded, 'permission', { get: () => Real.permission });
                window.Notification = Recorded;
            });
        });
        await openPage(B, PHONE);
        for (const [node, other] of [[A, B], [B, A]]) {
            await until(async () => (await peerRow(node.page, other.pin).count()) === 1, { timeout: 20_000, what: `${other.name} on ${node.name}` });
        }

        await step('a newcomer on the phone meets the device list first, with its hint; untrusted recipients are disabled', async () => {
            const order = await B.page.evaluate(() => {
                const top = (id) => document.getElementById(id).getBoundingClientRect().top + window.scrollY;
                return { devices: top('devices-card'), send: top('send-card'), texts: top('texts-card') };
            });
            assert.ok(order.devices < order.send && order.devices < order.texts, JSON.stringify(order));
            assert.equal(await text(B.page, '#newcomer-hint'), 'Сравните PIN и нажмите «Заверить» на обоих устройствах');
            assert.equal(await shown(B.page, '#newcomer-hint'), true);
            assert.ok(await inView(B.page.locator('#newcomer-hint')), 'the hint is on the first screen');
            const option = B.page.locator(`#target-peer option[value="${A.fp}"]`);
            assert.equal(await option.evaluate((o) => o.disabled), true);
            assert.match(await option.textContent(), /🔒 \[Не заверен\]/);
            await shot(B.page, 'phone-newcomer');
        });

        await step('the trust dialog keeps the focus, Escape closes it, and the buttons name their device', async () => {
            const row = peerRow(A.page, B.pin);
            const trust = row.getByRole('button', { name: `Заверить устройство ${B.name}`, exact: true });
            assert.equal(await trust.count(), 1, 'the trust button names the device');
            assert.equal(await row.getByRole('button', { name: `Забыть устройство ${B.name}`, exact: true }).count(), 1);
            await trust.click();
            assert.equal(await shown(A.page, '#trust-dialog'), true);
            for (const key of ['Tab', 'Tab', 'Tab', 'Tab', 'Shift+Tab', 'Shift+Tab', 'Shift+Tab']) {
                await A.page.keyboard.press(key);
                assert.equal(await A.page.evaluate(() => document.getElementById('trust-dialog').contains(document.activeElement)), true,
                    `focus left the dialog after ${key}`);
            }
            await A.page.keyboard.press('Escape');
            assert.equal(await shown(A.page, '#trust-dialog'), false);
            assert.equal(await A.page.evaluate(() => document.activeElement?.textContent), 'Заверить', 'focus goes back to the opener');
        });

        await step('trusting: the message is in view at both sizes, and the order of the phone returns', async () => {
            for (const [node, other, narrow] of [[A, B, false], [B, A, true]]) {
                const button = peerRow(node.page, other.pin).getByRole('button', { name: 'Заверить' });
                await button.scrollIntoViewIfNeeded();
                await button.click();
                await node.page.locator('#trust-confirm').click();
                await expectStatus(node.page, 'Сертификат устройства заверен', GREEN);
                await expectMessageInView(node.page, narrow, /^Сертификат устройства заверен$/, `${node.name} trusting`);
            }
            await shot(B.page, 'phone-trusted-message');
            await until(async () => B.page.evaluate(() => {
                const top = (id) => document.getElementById(id).getBoundingClientRect().top + window.scrollY;
                return top('send-card') < top('devices-card');
            }), { what: 'the send card first again on the phone' });
            assert.equal(await shown(B.page, '#newcomer-hint'), false);
            await until(async () => !(await A.page.locator(`#target-peer option[value="${B.fp}"]`).evaluate((o) => o.disabled)),
                { what: 'B offered on A once trusted' });
        });

        await step('failures in Russian with the cause: refused, not in this network, timed out', async () => {
            const cases = [
                // nothing listens there
                { address: `${LAN}:9999`, cause: /^Узел 10\.213\.254\.1 недоступен: на устройстве не запущен узел или порт закрыт\./ },
                // this namespace has no route beyond its own subnet: nothing leaves it
                { address: '10.99.0.1', cause: /^Узел 10\.99\.0\.1 недоступен: устройство не в этой сети\./ },
            ];
            for (const [node, narrow] of [[A, false], [B, true]]) {
                await node.page.locator('#manual-ip-input').scrollIntoViewIfNeeded();
                for (const { address, cause } of cases) {
                    await node.page.locator('#manual-ip-input').fill(address);
                    await node.page.locator('#btn-find').click();
                    await expectStatus(node.page, cause, RED, 15_000);
                    await expectMessageInView(node.page, narrow, cause, `${node.name} ${address}`);
                    const shownText = await text(node.page, '#status');
                    assert.doesNotMatch(shownText, /refused|route|unreachable|timed out|failed/i, shownText);
                }
            }
            await shot(B.page, 'phone-refused');
            // a node that answers nothing at all (stopped): the probe's time limit passes
            B.proc.kill('SIGSTOP');
            try {
                await A.page.locator('#manual-ip-input').fill(`https://${LAN}:${B.p2p}/`);
                await A.page.locator('#btn-find').click();
                // a pasted browser address is read as host and port
                await expectStatus(A.page, `Связь с узлом ${LAN}:${B.p2p}...`, GREEN);
                await expectStatus(A.page, /^Узел 10\.213\.254\.1 недоступен: устройство не ответило вовремя\./, RED, 15_000);
                await expectMessageInView(A.page, false, /не ответило вовремя/, 'A timed out');
            } finally {
                B.proc.kill('SIGCONT');
            }
        });

        await step('a text to a silent peer shows "Отправка…" with its recipient until it is answered', async () => {
            await A.page.locator('#target-peer').selectOption(B.fp);
            B.proc.kill('SIGSTOP');
            let resumed = false;
            try {
                await A.page.locator('#text-input').fill('пока ты спал');
                await A.page.locator('#btn-send-text').click();
                const sending = A.page.locator('#text-sending .sending-line');
                await until(async () => (await sending.count()) === 1, { what: '"Отправка…" shown' });
                assert.equal((await sending.textContent()).replace(/[\u2068\u2069]/g, ''), 'Отправка… → B');
                assert.ok(await inView(sending), 'the sending line is in view');
                await sleep(2000);
                assert.equal(await sending.count(), 1, 'still sending while the peer is silent');
                await shot(A.page, 'desktop-sending');
                B.proc.kill('SIGCONT');
                resumed = true;
                await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 40_000);
                assert.equal(await sending.count(), 0);
            } finally {
                if (!resumed) B.proc.kill('SIGCONT');
            }
            await until(async () => (await nodeState(B)).texts.some((x) => x.text === 'пока ты спал'), { what: 'the text at B' });
        });

        await step('a file shows its speed and the time left', async () => {
            // 6 MiB through the 16 Mbit/s link to B: some three seconds
            const name = 'speed.bin';
            const path = join(A.dir, name);
            writeFileSync(path, randomBytes(6 * 1024 * 1024));
            await A.page.locator('#media-input').setInputFiles(path);
            await A.page.locator('#send-media-btn').click();
            const foot = A.page.locator('#transfers-list .transfer-foot');
            let seen = '';
            await until(async () => {
                if ((await foot.count()) === 0) return false;
                seen = await foot.first().innerText();
                return /\d+(\.\d+)? (КБ|МБ)\/с · осталось ~\d+ (с|мин)/.test(seen);
            }, { timeout: 20_000, interval: 100, what: () => `speed and time left; last "${seen}"` });
            await shot(A.page, 'desktop-speed');
            await expectStatus(A.page, `Файл "${name}" успешно передан на диск получателя`, GREEN, 60_000);
        });

        await step('the results of what was sent are still there after a reload', async () => {
            await A.page.reload();
            await until(async () => (await text(A.page, '#my-name')) === 'Устройство: A', { what: 'A reloaded' });
            const history = A.page.locator('#history-list .history-item');
            await until(async () => (await history.count()) >= 2, { what: 'the kept deliveries' });
            const items = (await history.allInnerTexts()).map((x) => x.replace(/[\u2068\u2069]/g, '').replace(/\s+/g, ' ').trim());
            assert.ok(items.some((x) => /^speed\.bin · 6\.00 МБ → B ✓ доставлен/.test(x)), JSON.stringify(items));
            assert.ok(items.some((x) => /^Текст «пока ты спал» → B ✓ доставлен/.test(x)), JSON.stringify(items));
            // dismissed, it stays away across the next reload
            await history.filter({ hasText: 'speed.bin' }).getByRole('button', { name: 'Убрать' }).click();
            await A.page.reload();
            await until(async () => (await A.page.locator('#history-list .history-item').count()) >= 1, { what: 'history again' });
            assert.equal(await A.page.locator('#history-list .history-item', { hasText: 'speed.bin' }).count(), 0);
            await shot(A.page, 'desktop-after-reload');
        });

        await step('«Удалить» removes a received file after a second tap, and a name outside the folder is refused', async () => {
            const entry = B.page.locator('#disk-media .item', { hasText: 'speed.bin' });
            await until(async () => (await entry.count()) === 1, { timeout: 15_000, what: 'the file listed on B' });
            const saved = (await nodeState(B)).media.find((m) => m.filename.endsWith('speed.bin')).filename;
            assert.ok(existsSync(join(B.dir, 'received_media', saved)));
            const remove = entry.getByRole('button', { name: 'Удалить файл speed.bin' });
            await remove.scrollIntoViewIfNeeded();
            await remove.click();
            assert.equal(await remove.textContent(), 'Удалить с диска?');
            assert.ok(existsSync(join(B.dir, 'received_media', saved)), 'one tap only asks');
            await remove.click();
            await expectStatus(B.page, 'Файл "speed.bin" удалён', GREEN);
            await expectMessageInView(B.page, true, /^Файл "speed\.bin" удалён$/, 'B deleting');
            assert.equal(existsSync(join(B.dir, 'received_media', saved)), false);
            await until(async () => (await entry.count()) === 0, { what: 'the entry gone' });

            writeFileSync(join(B.dir, 'outside.txt'), 'keep me');
            const answers = await B.page.evaluate(async () => {
                const out = [];
                for (const filename of ['../outside.txt', '..', 'received_media/../../outside.txt', '/etc/hostname']) {
                    const r = await fetch('/ui/delete-media', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ filename }) });
                    out.push([filename, r.status]);
                }
                return out;
            });
            assert.deepEqual(answers.map(([, status]) => status), [400, 400, 400, 400], JSON.stringify(answers));
            assert.ok(existsSync(join(B.dir, 'outside.txt')));
        });

        await step('«Забыть» takes an untrusted device off the list', async () => {
            // a third node that A hears, then stops: an offline stranger
            const C = { name: 'C', p2p: 9445, ui: 9082 };
            startNode(C, 'feedback');
            try {
                await waitUp(C);
                C.pin = (await nodeState(C)).my_pin;
                const row = peerRow(A.page, C.pin);
                await until(async () => (await row.count()) === 1, { timeout: 20_000, what: 'C listed on A' });
            } finally {
                await stopNode(C);
            }
            const row = peerRow(A.page, C.pin);
            assert.equal(await row.getByRole('button', { name: 'Забыть' }).count(), 1);
            assert.equal(await peerRow(A.page, B.pin).getByRole('button', { name: 'Забыть' }).count(), 0,
                'a trusted device that is online cannot be forgotten');
            await row.getByRole('button', { name: 'Забыть' }).click();
            await expectStatus(A.page, 'Устройство «C» убрано из списка', GREEN);
            await expectMessageInView(A.page, false, /убрано из списка/, 'A forgetting');
            await until(async () => (await row.count()) === 0, { what: 'C gone from the page' });
            assert.equal((await nodeState(A)).peers.some((p) => p.name === 'C'), false);
        });

        await step('clearing the texts asks once; the message is in view', async () => {
            await B.page.locator('#btn-clear-ram').scrollIntoViewIfNeeded();
            await B.page.locator('#btn-clear-ram').click();
            assert.ok(await inView(B.page.locator('#clear-confirm')), 'the question is in view');
            assert.equal((await nodeState(B)).texts.length, 1, 'nothing cleared before the answer');
            await shot(B.page, 'phone-clear-question');
            await B.page.locator('#clear-confirm-yes').click();
            await expectStatus(B.page, 'Буфер текстовых сообщений в ОЗУ очищен', GREEN);
            await expectMessageInView(B.page, true, /очищен/, 'B clearing');
            assert.equal((await nodeState(B)).texts.length, 0);
        });

        await step('every button reaches 4.5 : 1, every input has a name', async () => {
            for (const node of [A, B]) {
                const buttons = await node.page.evaluate(() => [...document.querySelectorAll('button')]
                    .filter((b) => b.offsetParent !== null && !b.disabled)
                    .map((b) => {
                        const style = getComputedStyle(b);
                        return { label: b.textContent, fg: style.color, bg: style.backgroundColor };
                    }));
                const backdrop = await node.page.evaluate(() => getComputedStyle(document.body).backgroundColor);
                assert.ok(buttons.length >= 8, `${buttons.length} buttons`);
                for (const b of buttons) {
                    const ratio = contrast(b.fg, b.bg, backdrop);
                    assert.ok(ratio >= 4.5, `${node.name}: «${b.label}» ${b.fg} on ${b.bg}: ${ratio.toFixed(2)}`);
                }
                const unnamed = await node.page.evaluate(() => [...document.querySelectorAll('input, select, textarea')]
                    .filter((c) => !(c.labels && c.labels.length > 0) && !c.getAttribute('aria-label') && !c.getAttribute('aria-labelledby'))
                    .map((c) => c.id || c.outerHTML));
                assert.deepEqual(unnamed, []);
            }
            for (const [role, name] of [['textbox', 'IP-адрес и порт устройства'], ['textbox', 'Текст для отправки'],
                ['combobox', 'Получатель (должен быть заверен):']]) {
                assert.equal(await A.page.getByRole(role, { name, exact: true }).count(), 1, name);
            }
        });

        await step('the clipboard goes out with one tap where the browser allows it, and a refusal is told', async () => {
            await A.page.evaluate(() => navigator.clipboard.writeText('из буфера обмена'));
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#btn-send-clipboard').click();
            await expectStatus(A.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 20_000);
            await until(async () => (await nodeState(B)).texts.some((x) => x.text === 'из буфера обмена'), { what: 'clipboard text at B' });

            await B.page.locator('#target-peer').selectOption(A.fp);
            await B.page.locator('#btn-send-clipboard').scrollIntoViewIfNeeded();
            await B.page.locator('#btn-send-clipboard').click();
            await expectStatus(B.page, /^Браузер не дал прочитать буфер обмена/, RED, 10_000);
            await expectMessageInView(B.page, true, /буфер обмена/, 'B refused clipboard');
            await shot(B.page, 'phone-clipboard-refused');
        });

        await step('a text arriving while the page is in the background brings a system notice', async () => {
            await A.page.evaluate(() => window.dispatchEvent(new Event('blur')));
            await B.page.locator('#text-input').fill('ты здесь?');
            await B.page.locator('#btn-send-text').click();
            await expectStatus(B.page, 'Текст успешно доставлен в ОЗУ получателя', GREEN, 20_000);
            const notices = await until(async () => {
                const list = await A.page.evaluate(() => window.__notices);
                return list.length > 0 ? list : null;
            }, { timeout: 10_000, what: 'a notice on A' });
            assert.deepEqual(notices[0], { title: 'Tessaly: получено новое', body: 'Пришло текстов: 1' });
            assert.match(await A.page.title(), /^\(1\) /);
            await A.page.evaluate(() => window.dispatchEvent(new Event('focus')));
        });

        await step('the offline banner stays in view wherever the page is scrolled', async () => {
            await B.page.evaluate(() => window.scrollTo(0, document.body.scrollHeight));
            await stopNode(B);
            await until(async () => inView(B.page.locator('#offline-banner')), { timeout: 10_000, what: 'banner in view' });
            await shot(B.page, 'phone-offline');
            await shot(A.page, 'desktop-end');
        });

        assert.deepEqual(pageErrors, []);
    } finally {
        await browser?.close();
        for (const node of [A, B]) await stopNode(node);
    }
    assert.ok(readdirSync(OUTPUT).some((f) => f.startsWith('feedback-phone')), 'phone screenshots written');
});
