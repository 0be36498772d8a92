// Pairing by a code on two real nodes A and B: A's page shows its code (a QR image drawn by the node and its
// text), and B's page pairs with one action, by the pasted text or by its camera (the browser's own QR
// reader, faked here: headless Chromium on Linux has none; or, without one, frames that the node reads);
// both pages then say "Сопряжено с '…'" and both nodes trust each other. A forged fingerprint in the code
// trusts nothing. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { join } from 'node:path';
import {
    launchBrowser, until, text, shown, BIN, LAN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp, nodeState, nodeFetch,
    openPage as openPrintedAddress,
} from './helpers.mjs';

const DESKTOP = { viewport: { width: 1280, height: 900 } };
const PHONE = { viewport: { width: 390, height: 844 }, deviceScaleFactor: 3, isMobile: true, hasTouch: true };

const trusts = async (node, other) => (await nodeState(node)).peers.some((p) => p.fingerprint === other.fp && p.verified === true);

// A camera and a QR reader for the page: the reader "sees" whatever the test put into window.fakeQrCode.
function fakeCamera() {
    window.fakeQrCode = '';
    window.cameraStopped = false;
    window.BarcodeDetector = class {
        static async getSupportedFormats() { return ['qr_code']; }
        async detect() { return window.fakeQrCode ? [{ rawValue: window.fakeQrCode, format: 'qr_code' }] : []; }
    };
    navigator.mediaDevices.getUserMedia = async () => {
        const canvas = document.createElement('canvas');
        canvas.width = 64;
        canvas.height = 64;
        canvas.getContext('2d').fillRect(0, 0, 64, 64);
        const stream = canvas.captureStream(5);
        for (const track of stream.getTracks()) {
            const stop = track.stop.bind(track);
            track.stop = () => { window.cameraStopped = true; stop(); };
        }
        return stream;
    };
}

// A camera without a QR reader in the browser: it films whatever image the test put into window.filmed (the
// other page's QR code), so the page must send its frames to the node to read them.
function cameraWithoutReader() {
    delete window.BarcodeDetector;
    window.filmed = null;
    window.cameraStopped = false;
    navigator.mediaDevices.getUserMedia = async () => {
        const canvas = document.createElement('canvas');
        canvas.width = 640;
        canvas.height = 480;
        const context = canvas.getContext('2d');
        setInterval(() => {
            context.fillStyle = '#777';
            context.fillRect(0, 0, 640, 480);
            if (window.filmed) context.drawImage(window.filmed, 160, 80, 320, 320);
        }, 50);
        const stream = canvas.captureStream(10);
        for (const track of stream.getTracks()) {
            const stop = track.stop.bind(track);
            track.stop = () => { window.cameraStopped = true; stop(); };
        }
        return stream;
    };
}

test('pairing by a code between two real nodes', { timeout: 180_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    const B = { name: 'B', p2p: 9444, ui: 9081 };
    process.once('exit', () => [A, B].forEach((n) => n.proc?.kill('SIGKILL')));
    let browser;
    const pageErrors = [];

    async function openPage(node, options, init) {
        const context = await browser.newContext(options);
        if (init) await context.addInitScript(init);
        const page = await context.newPage();
        page.on('pageerror', (error) => pageErrors.push(`${node.name}: ${error.message}`));
        await openPrintedAddress(page, node);
        await until(async () => (await text(page, '#my-name')) === `Устройство: ${node.name}`, { what: `page of ${node.name}` });
        return page;
    }
    const message = (page) => text(page, '#pair-message');
    async function showCode(page) {
        await page.locator('#btn-pair-show').click();
        await until(async () => (await text(page, '#pair-code-text')).startsWith('TESSALY:1:'), { what: 'the code shown' });
        // the QR image is the node's SVG and has loaded as an image
        await until(() => page.locator('#pair-qr').evaluate((img) => img.complete && img.naturalWidth > 0), { what: 'the QR image' });
        return text(page, '#pair-code-text');
    }

    try {
        for (const node of [A, B]) startNode(node, 'pair');
        for (const node of [A, B]) await waitUp(node);
        for (const node of [A, B]) node.fp = (await nodeState(node)).my_fingerprint;
        browser = await launchBrowser();
        const pageA = await openPage(A, DESKTOP);
        const pageB = await openPage(B, PHONE);

        await t.test('A shows its code: a QR image and the same content as text', async () => {
            const code = await showCode(pageA);
            assert.equal(code.slice(0, 10 + LAN.length + 6 + 64), `TESSALY:1:${LAN}:${A.p2p}:${A.fp.toUpperCase()}`);
            assert.match(code, /:[0-9A-F]{32}$/);
            assert.ok(await shown(pageA, '#pair-show-box'));
            assert.match(await text(pageA, '#pair-countdown'), /^Код действует ещё [45]:\d\d$/);
            await pageA.screenshot({ path: join(OUTPUT, 'pair-code-A.png') });
        });

        await t.test('without a QR reader B takes the pasted text; a forged fingerprint trusts nothing', async () => {
            await pageB.locator('#btn-pair-scan').click();
            const hasReader = await pageB.evaluate(() => 'BarcodeDetector' in window);
            if (!hasReader) await until(async () => (await message(pageB)).includes('вставьте текст кода'), { what: 'the paste hint' });
            const code = await text(pageA, '#pair-code-text');
            const forged = code.replace(A.fp.toUpperCase(), 'AB'.repeat(32));
            await pageB.locator('#pair-input').fill(forged);
            await pageB.locator('#btn-pair-submit').click();
            await until(async () => (await message(pageB)).includes('не тот сертификат'), { timeout: 15_000, what: 'the impostor refusal' });
            assert.equal(await trusts(B, A), false);
            assert.equal(await trusts(A, B), false);
            // the secret never left B, so A's code still waits
            assert.equal((await (await nodeFetch(A, '/ui/pair-code')).json()).state, 'waiting');
        });

        await t.test('the pasted text pairs both ways in one action', async () => {
            const code = await text(pageA, '#pair-code-text');
            await pageB.locator('#pair-input').fill('  ' + code + '\n');
            await pageB.locator('#btn-pair-submit').click();
            await until(async () => (await message(pageB)) === "Сопряжено с 'A'", { timeout: 15_000, what: 'B paired' });
            await until(async () => (await message(pageA)) === "Сопряжено с 'B'", { timeout: 5_000, what: 'A told' });
            assert.equal(await shown(pageA, '#pair-show-box'), false, 'the used code is hidden');
            assert.ok(await trusts(A, B));
            assert.ok(await trusts(B, A));
            const secret = code.slice(-32);
            for (const node of [A, B]) {
                assert.ok(!node.output.includes(secret) && !node.output.includes(secret.toLowerCase()), `no secret in ${node.name}'s log`);
            }
        });

        await t.test('the camera path: a code the reader sees pairs, and the camera is let go', async () => {
            for (const [node, other] of [[A, B], [B, A]]) {
                const r = await nodeFetch(node, '/ui/trust', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ peer_id: other.fp, trust: false }) });
                assert.equal(r.status, 200);
            }
            const camera = await openPage(B, PHONE, fakeCamera);
            const code = await showCode(pageA);
            await camera.locator('#btn-pair-scan').click();
            await until(async () => (await message(camera)).includes('Наведите камеру'), { what: 'the camera hint' });
            assert.ok(await shown(camera, '#pair-video'));
            await camera.evaluate((c) => { window.fakeQrCode = c; }, code);
            await until(async () => (await message(camera)) === "Сопряжено с 'A'", { timeout: 15_000, what: 'B paired by camera' });
            assert.ok(await camera.evaluate(() => window.cameraStopped));
            assert.equal(await shown(camera, '#pair-video'), false);
            await until(async () => (await message(pageA)) === "Сопряжено с 'B'", { timeout: 5_000, what: 'A told' });
            assert.ok(await trusts(A, B));
            assert.ok(await trusts(B, A));
        });

        await t.test('without a reader in the browser the node reads the camera frames', async () => {
            for (const [node, other] of [[A, B], [B, A]]) {
                const r = await nodeFetch(node, '/ui/trust', { method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify({ peer_id: other.fp, trust: false }) });
                assert.equal(r.status, 200);
            }
            const camera = await openPage(B, PHONE, cameraWithoutReader);
            const frames = [];
            camera.on('request', (request) => { if (request.url().endsWith('/ui/pair-decode')) frames.push(request); });
            await showCode(pageA);
            const svg = await pageA.locator('#pair-qr').getAttribute('src');
            await camera.locator('#btn-pair-scan').click();
            await until(async () => (await message(camera)).includes('Наведите камеру'), { what: 'the camera hint' });
            await camera.evaluate(async (src) => {
                const image = new Image();
                image.src = src;
                await image.decode();
                window.filmed = image;
            }, svg);
            await until(async () => (await message(camera)) === "Сопряжено с 'A'", { timeout: 20_000, what: 'B paired by frames' });
            assert.ok(await camera.evaluate(() => window.cameraStopped));
            assert.ok(frames.length >= 2, 'the probe and at least one frame went to the node');
            await until(async () => (await message(pageA)) === "Сопряжено с 'B'", { timeout: 5_000, what: 'A told' });
            assert.ok(await trusts(A, B));
            assert.ok(await trusts(B, A));
        });

        assert.deepEqual(pageErrors, []);
    } finally {
        await browser?.close();
        for (const node of [A, B]) await stopNode(node);
    }
});
