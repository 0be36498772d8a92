// A look-alike PIN on two real nodes: a crafted beacon whose fingerprint shares its first 8 hexadecimal
// characters with B's real one is listed beside B on A's page; both rows carry the warning, trusting asks
// for the long verification code, and the header shows this device's own code. Screenshots at desktop and
// phone size go to output/. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { createSocket } from 'node:dgram';
import { mkdirSync, rmSync } from 'node:fs';
import { join } from 'node:path';
import {
    launchBrowser, sleep, until, text, shown, GREEN, expectStatus, BIN, LAN, OUTPUT, inOwnNamespace, startNode, waitUp, nodeState, openPage,
} from './helpers.mjs';

const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const DESKTOP = { viewport: { width: 1280, height: 900 } };

const state = nodeState;
const code = (fp) => fp.slice(0, 16).toUpperCase().match(/.{1,4}/g).join(' ');

// One beacon, broadcast on the namespace's LAN as a node would send it.
async function sendBeacon(beacon) {
    const socket = createSocket('udp4');
    await new Promise((resolve) => socket.bind(0, LAN, resolve));
    socket.setBroadcast(true);
    const bytes = Buffer.from(JSON.stringify(beacon));
    const prefix = LAN.split('.').slice(0, 3).join('.');
    await new Promise((resolve, reject) => socket.send(bytes, 5354, `${prefix}.255`, (e) => (e ? reject(e) : resolve())));
    socket.close();
}

test('a look-alike PIN is flagged and trusting it asks for the long code', { timeout: 180_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    const B = { name: 'B', p2p: 9444, ui: 9081 };
    let browser;
    const pageErrors = [];
    process.once('exit', () => [A, B].forEach((n) => n.proc?.kill('SIGKILL')));
    try {
        for (const node of [A, B]) startNode(node, 'lookalike');
        for (const node of [A, B]) {
            await waitUp(node);
            const s = await state(node);
            node.fp = s.my_fingerprint;
            node.pin = s.my_pin;
            assert.equal(s.my_code, code(s.my_fingerprint));
        }
        browser = await launchBrowser();
        const pages = {};
        for (const [size, options] of [['desktop', DESKTOP], ['phone', PHONE]]) {
            const context = await browser.newContext(options);
            const page = await context.newPage();
            page.on('pageerror', (error) => pageErrors.push(`${size}: ${error.message}`));
            await openPage(page, A);
            await until(async () => (await text(page, '#my-code')) === code(A.fp), { what: `own code on the ${size} page` });
            pages[size] = page;
        }
        const page = pages.desktop;

        // B is found for real; then a forger announces itself under B's name with B's PIN
        await page.locator('#manual-ip-input').fill(`${LAN}:${B.p2p}`);
        await page.locator('#btn-find').click();
        await expectStatus(page, `Узел ${LAN} подключен (оба устройства обменялись PIN-кодами)!`, GREEN, 10_000);
        const forged = B.fp.slice(0, 8) + [...B.fp.slice(8)].map((c) => ((parseInt(c, 16) + 7) % 16).toString(16)).join('');
        assert.notEqual(forged, B.fp);
        await until(async () => {
            await sendBeacon({ name: 'B', ip: '10.213.254.99', port: 9444, fingerprint: forged });
            return (await state(A)).peers.some((p) => p.id === forged);
        }, { timeout: 15_000, interval: 500, what: 'the forged beacon listed on A' });

        const s = await state(A);
        assert.deepEqual(s.look_alikes, [B.fp, forged].sort());
        const warning = s.logs.find((l) => l.includes(`показывает PIN [${B.pin}], как и уже известное устройство 'B' (${LAN}:9444)`));
        assert.ok(warning, s.logs.join('\n'));
        assert.ok(warning.includes("устройство 'B' (10.213.254.99:9444)"), warning);

        for (const p of Object.values(pages)) {
            const rows = p.locator('#peers-list > *', { hasText: `[${B.pin}]` });
            await until(async () => (await rows.count()) === 2, { what: 'both look-alikes listed' });
            const texts = await rows.evaluateAll((ns) => ns.map((n) => n.innerText.replace(/\s+/g, ' ')));
            for (const row of texts) {
                assert.ok(row.includes('⚠ Такой же PIN показывает ещё одно устройство в списке: одно из них может быть подделкой'), row);
            }
            assert.ok(texts.some((r) => r.includes(`Код проверки: ${code(B.fp)}`)), texts.join(' | '));
            assert.ok(texts.some((r) => r.includes(`Код проверки: ${code(forged)}`)), texts.join(' | '));
        }
        await pages.desktop.screenshot({ path: join(OUTPUT, 'lookalike-desktop-list.png'), fullPage: true });
        await pages.phone.locator('#devices-card').scrollIntoViewIfNeeded();
        await pages.phone.screenshot({ path: join(OUTPUT, 'lookalike-phone-list.png'), fullPage: false });

        // trusting the real B: the PIN question, the long code, and confirm only after the code is confirmed
        // the phone only looks and cancels; the desktop page then trusts (both pages are A's)
        for (const [size, p] of [['phone', pages.phone], ['desktop', pages.desktop]]) {
            const real = p.locator('#peers-list > *', { hasText: code(B.fp) });
            await real.getByRole('button', { name: 'Заверить' }).click();
            assert.equal(await text(p, '#trust-question'), `PIN на экране другого устройства: ${B.pin} — совпадает?`);
            assert.equal(await text(p, '#trust-code'), code(B.fp));
            assert.match(await text(p, '#trust-look-alike'), /^⚠ Такой же PIN показывает ещё одно устройство/);
            assert.equal(await p.locator('#trust-confirm').isDisabled(), true);
            await p.screenshot({ path: join(OUTPUT, `lookalike-${size}-trust-dialog.png`), fullPage: false });
            if (size === 'phone') {
                const box = await p.locator('#trust-code-check').boundingBox();
                assert.ok(box.height >= 44, `code confirmation is ${box.height}px high`);
                await p.locator('#trust-cancel').tap();
                assert.equal(await shown(p, '#trust-dialog'), false);
                continue;
            }
            await p.locator('#trust-code-confirm').check();
            assert.equal(await p.locator('#trust-confirm').isDisabled(), false);
            await p.locator('#trust-confirm').click();
            await expectStatus(p, 'Сертификат устройства заверен', GREEN);
        }
        const after = await state(A);
        assert.equal(after.peers.find((p) => p.id === B.fp).verified, true);
        assert.equal(after.peers.find((p) => p.id === forged).verified, false);

        // a beacon showing A's own PIN is flagged too
        const likeMe = A.fp.slice(0, 8) + 'f'.repeat(56);
        await until(async () => {
            await sendBeacon({ name: 'A', ip: '10.213.254.98', port: 9443, fingerprint: likeMe });
            return (await state(A)).look_alikes.includes(likeMe);
        }, { timeout: 15_000, interval: 500, what: 'own PIN look-alike flagged' });
        const mine = page.locator('#peers-list > *', { hasText: code(likeMe) });
        await until(async () => (await mine.innerText()).includes('⚠ Этот PIN совпадает с PIN этого устройства'), { what: 'own-PIN warning' });
        assert.deepEqual(pageErrors, []);
    } finally {
        await browser?.close().catch(() => {});
        for (const node of [A, B]) {
            node.proc?.kill('SIGKILL');
            if (node.exited) await Promise.race([node.exited, sleep(3000)]);
            if (node.dir) rmSync(node.dir, { recursive: true, force: true });
        }
    }
});
