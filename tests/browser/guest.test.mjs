// The guest session in Chromium: the owner's page on node A opens it and puts a received file into it; a
// second browser context (a phone without the node, no cookie of A's) opens the guest address, downloads the
// file byte-identical, offers files and a text that A's page accepts or declines, and sees the session end.
// Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, mkdtempSync, readdirSync, readFileSync, writeFileSync } from 'node:fs';
import { randomBytes } from 'node:crypto';
import { tmpdir } from 'node:os';
import { join } from 'node:path';
import {
    launchBrowser, until, text, shown, BIN, inOwnNamespace, startNode, stopNode, waitUp, openPage,
} from './helpers.mjs';

const DESKTOP = { viewport: { width: 1280, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };
const SHARED = '1797836543_для гостя.bin';

test('a guest without the node, in a browser of its own', { timeout: 180_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    A.dir = mkdtempSync(join(tmpdir(), 'tessaly-guest-A-'));
    const media = join(A.dir, 'received_media');
    mkdirSync(media);
    const shared = randomBytes(512 * 1024 + 3);
    writeFileSync(join(media, SHARED), shared);
    process.once('exit', () => A.proc?.kill('SIGKILL'));
    let browser;
    const errors = [];
    const stored = () => readdirSync(media).filter((name) => !name.startsWith('.') && name !== SHARED);

    try {
        startNode(A, 'guest');
        await waitUp(A);
        browser = await launchBrowser();
        const ownerContext = await browser.newContext(DESKTOP);
        const owner = await ownerContext.newPage();
        owner.on('pageerror', (error) => errors.push(`owner: ${error.message}`));
        await openPage(owner, A);

        let address;
        await t.test('the owner opens the session: the warning, the address as a QR code and as text', async () => {
            await owner.locator('#guest-open').click();
            await until(async () => (await text(owner, '#guest-address')).startsWith('http://'), { what: 'the address' });
            address = await text(owner, '#guest-address');
            assert.match(address, /^http:\/\/[\d.]+:8090\/g\/[0-9a-f]{32}\/$/);
            assert.match(await text(owner, '#guest-warning'), /без шифрования/);
            await until(() => owner.locator('#guest-qr img').evaluate((img) => img.complete && img.naturalWidth > 0),
                { what: 'the QR image' });
            await until(async () => (await owner.locator('#guest-file-select option').count()) > 1, { what: 'received files listed' });
            await owner.locator('#guest-file-select').selectOption(SHARED);
            await owner.locator('#guest-share').click();
            await until(async () => (await text(owner, '#guest-files')).includes(SHARED), { what: 'the shared file listed' });
        });

        const guestContext = await browser.newContext({ ...PHONE, acceptDownloads: true });
        const guest = await guestContext.newPage();
        const violations = [];
        guest.on('pageerror', (error) => errors.push(`guest: ${error.message}`));
        guest.on('console', (message) => {
            if (/Content Security Policy|Refused to/.test(message.text())) violations.push(message.text());
        });

        await t.test('the guest page says the transfer is not encrypted and downloads the file byte-identical', async () => {
            await guest.goto(address);
            assert.match(await text(guest, '#warning'), /без шифрования/);
            await until(async () => (await guest.locator('#files a.download').count()) === 1, { what: 'the file on the guest page' });
            const [download] = await Promise.all([guest.waitForEvent('download'), guest.locator('#files a.download').click()]);
            assert.equal(download.suggestedFilename(), SHARED);
            const saved = join(tmpdir(), `guest-download-${process.pid}`);
            await download.saveAs(saved);
            assert.deepEqual(readFileSync(saved), shared);
        });

        await t.test('«Добавить файлы» gives the guest a file of the owner\'s device, kept for the session only', async () => {
            const own = randomBytes(700 * 1024 + 9);
            await owner.locator('#guest-add-input').setInputFiles({ name: 'с ноутбука.bin', mimeType: 'application/octet-stream', buffer: own });
            await until(async () => (await text(owner, '#guest-files')).includes('с ноутбука.bin'), { what: 'the added file listed' });
            const link = guest.locator('#files li', { hasText: 'с ноутбука.bin' }).locator('a.download');
            await until(async () => (await link.count()) === 1, { what: 'the added file on the guest page' });
            const [download] = await Promise.all([guest.waitForEvent('download'), link.click()]);
            assert.equal(download.suggestedFilename(), 'с ноутбука.bin');
            const saved = join(tmpdir(), `guest-own-${process.pid}`);
            await download.saveAs(saved);
            assert.deepEqual(readFileSync(saved), own);
            assert.ok(!readdirSync(media).some((name) => name.includes('ноутбука')), 'never among the received files');
        });

        const offered = randomBytes(3 * 1024 * 1024 + 1);
        await t.test('an offered file waits for «Принять», then arrives byte-identical', async () => {
            await guest.locator('#file-input').setInputFiles({ name: 'с телефона.bin', mimeType: 'application/octet-stream', buffer: offered });
            await guest.locator('#send-files').click();
            const item = owner.locator('#guest-offers li', { hasText: "Гость предлагает 'с телефона.bin' (3,0 МБ)" });
            await until(async () => (await item.count()) === 1, { what: 'the offer on the owner\'s page' });
            assert.match(await text(guest, '#offers'), /Ждёт ответа владельца/);
            assert.deepEqual(stored(), [], 'nothing on the disk before the answer');
            await item.locator('button', { hasText: 'Принять' }).click();
            await until(async () => (await text(guest, '#offers')).includes('Доставлено'), { timeout: 20_000, what: 'delivered on the guest page' });
            await until(async () => (await owner.locator('#guest-offers li[data-status="done"]').count()) === 1, { what: 'done on the owner\'s page' });
            const [name] = stored();
            assert.match(name, /^\d+_с телефона\.bin$/);
            assert.deepEqual(readFileSync(join(media, name)), offered);
        });

        await t.test('«Отклонить» writes nothing and the guest is told', async () => {
            await guest.locator('#file-input').setInputFiles({ name: 'нет.bin', mimeType: 'application/octet-stream', buffer: randomBytes(1000) });
            await guest.locator('#send-files').click();
            const item = owner.locator('#guest-offers li', { hasText: "'нет.bin'" });
            await until(async () => (await item.count()) === 1, { what: 'the second offer' });
            await item.locator('button', { hasText: 'Отклонить' }).click();
            await until(async () => (await text(guest, '#offers')).includes('Владелец отклонил'), { what: 'declined on the guest page' });
            assert.equal(stored().length, 1);
        });

        await t.test('a text reaches the owner\'s texts after «Принять»', async () => {
            await guest.locator('#text-input').fill('Привет <b>от гостя</b>');
            await guest.locator('#send-text').click();
            const item = owner.locator('#guest-offers li', { hasText: 'Гость предлагает текст' }).first();
            await until(async () => (await item.count()) === 1, { what: 'the text offer' });
            assert.match(await item.textContent(), /Привет <b>от гостя<\/b>/, 'shown as text, not as markup');
            await item.locator('button', { hasText: 'Принять' }).click();
            await until(async () => (await text(owner, '#ram-texts')).includes('Привет <b>от гостя</b>'), { what: 'the text among the texts' });
        });

        await t.test('on a phone the owner\'s guest card comes last, its code within the screen', async () => {
            await owner.setViewportSize({ width: 390, height: 844 });
            const place = await owner.evaluate(() => ['devices-card', 'pair-card', 'guest-card', 'guest-qr']
                .map((id) => document.getElementById(id).getBoundingClientRect()));
            const [devices, pair, guestCard, qr] = place;
            assert.ok(guestCard.top > devices.top && guestCard.top > pair.top, JSON.stringify(place));
            assert.ok(qr.width <= 390, `the code is ${qr.width} px wide`);
            await owner.setViewportSize(DESKTOP.viewport);
        });

        await t.test('closing the session ends the guest page', async () => {
            await owner.locator('#guest-close').click();
            await until(() => shown(guest, '#closed'), { timeout: 10_000, what: 'the guest page told' });
            assert.equal(await owner.locator('#guest-session').isHidden(), true);
        });

        assert.deepEqual(violations, [], 'the guest page runs under its policy without a violation');
        assert.deepEqual(errors, []);
    } finally {
        await browser?.close();
        await stopNode(A);
    }
});
