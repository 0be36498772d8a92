// Shared pieces of the browser tests: the browser itself, real nodes in the namespace of run.sh, small PNG
// pictures and waiting helpers.
import { spawn, spawnSync } from 'node:child_process';
import { accessSync, constants, createWriteStream, mkdtempSync } from 'node:fs';
import { networkInterfaces, tmpdir } from 'node:os';
import { delimiter, join } from 'node:path';
import { fileURLToPath } from 'node:url';
import { deflateSync } from 'node:zlib';
import { randomBytes } from 'node:crypto';
import { chromium } from 'playwright-core';

export const BIN = process.env.TESSALY_BIN;
export const LAN = process.env.TESSALY_LAN_IP || '10.213.254.1';
// Node logs and screenshots: the folder run.sh is given (the build's, under ctest), else output/ here.
export const OUTPUT = process.env.TESSALY_BROWSER_OUTPUT
    ? join(process.env.TESSALY_BROWSER_OUTPUT, '/')
    : fileURLToPath(new URL('./output/', import.meta.url));

// A namespace made for the test has a name under /run/netns; the machine's own namespace has none.
export function inOwnNamespace() {
    const result = spawnSync('ip', ['netns', 'identify', String(process.pid)], { encoding: 'utf8' });
    if (result.status !== 0 || result.stdout.trim() === '') return false;
    return Object.values(networkInterfaces()).flat().some((a) => a.family === 'IPv4' && a.address === LAN);
}

// Starts a node ({ name, p2p, ui }) in its folder, made on the first start and kept across restarts (its
// identity, trust file and received files stay there). Its output goes to
// output/<label>-node-<name>-<run>.log and, as text, to node.output.
export function startNode(node, label) {
    node.dir ??= mkdtempSync(join(tmpdir(), `tessaly-${label}-${node.name}-`));
    node.runs = (node.runs ?? 0) + 1;
    const log = createWriteStream(join(OUTPUT, `${label}-node-${node.name}-${node.runs}.log`));
    node.proc = spawn(BIN, ['--name', node.name, '--p2p-port', String(node.p2p), '--ui-port', String(node.ui)], {
        cwd: node.dir, stdio: ['ignore', 'pipe', 'pipe'],
    });
    node.output = '';
    node.proc.stdout.on('data', (d) => { node.output += d; });
    node.proc.stdout.pipe(log);
    node.proc.stderr.pipe(log);
    node.exited = new Promise((resolve) => node.proc.on('exit', (code, signal) => resolve({ code, signal })));
    node.origin = `http://127.0.0.1:${node.ui}`;
}

// Kills the node at once (a node only ever ends by being killed) and waits a while for it to be gone.
export async function stopNode(node) {
    if (node.proc && node.proc.exitCode === null && node.proc.signalCode === null) node.proc.kill('SIGKILL');
    if (node.exited) await Promise.race([node.exited, sleep(5000)]);
}

// The page's address as the node printed it in its banner, secret included ("http://127.0.0.1:8080/?k=…").
export function printedAddress(node) {
    const found = /ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: (\S+)/.exec(node.output ?? '');
    return found ? found[1] : null;
}

// What the page's first visit gives a browser, for the tests' own requests from outside the browser.
function secretCookie(node) {
    const address = printedAddress(node);
    if (!address) throw new Error(`node ${node.name} has not printed its address yet`);
    return `tessaly_k_${node.ui}=${new URL(address).searchParams.get('k')}`;
}

// A request of the test itself (not of the page) to the node's control listener.
export const nodeFetch = (node, path, init = {}) =>
    fetch(`${node.origin}${path}`, { ...init, headers: { ...(init.headers ?? {}), Cookie: secretCookie(node) } });

export async function waitUp(node) {
    await until(async () => printedAddress(node) && (await nodeFetch(node, '/ui/state')).ok, {
        timeout: 20_000, interval: 100, what: `node ${node.name} on ${node.origin}`,
    });
}

export const nodeState = async (node) => (await nodeFetch(node, '/ui/state')).json();

// Gives each node a browser context and page of its own, opened as its user opens it (node.context,
// node.page); the pages' script errors go to errors, named by node.
export async function openNodePages(browser, nodes, errors) {
    for (const node of nodes) {
        node.context = await browser.newContext({ viewport: { width: 1280, height: 900 } });
        node.page = await node.context.newPage();
        node.page.on('pageerror', (error) => errors.push(`${node.name}: ${error.message}`));
        await openPage(node.page, node);
    }
}

// Makes two running nodes trust each other as their users would: a finds b by its address, which tells b of a
// too, then each trusts the other. Both carry their fingerprint in `fp`.
export async function trustEachOther(a, b) {
    const post = async (node, path, body) => {
        const r = await nodeFetch(node, path, {
            method: 'POST', headers: { 'Content-Type': 'application/json' }, body: JSON.stringify(body),
        });
        if (r.status !== 200) throw new Error(`${path} on ${node.name}: ${r.status} ${await r.text()}`);
    };
    await post(a, '/ui/manual-peer', { ip: LAN, port: b.p2p });
    await until(async () => (await nodeState(b)).peers.some((p) => p.id === a.fp), {
        timeout: 15_000, what: `${a.name} known to ${b.name}`,
    });
    for (const [node, peer] of [[a, b], [b, a]]) await post(node, '/ui/trust', { peer_id: peer.fp, trust: true });
}

// Opens the page as its user does: the address the node printed, which leaves the secret in the browser's
// cookie and lands on the page without it.
export async function openPage(page, node) {
    await page.goto(printedAddress(node));
    if (page.url() !== `${node.origin}/`) throw new Error(`the printed address led to ${page.url()}`);
}

// Debian's chromium, found on PATH like a shell would find it; no browser is downloaded.
export function findChromium() {
    for (const dir of (process.env.PATH || '').split(delimiter)) {
        for (const name of ['chromium', 'chromium-browser']) {
            const candidate = join(dir, name);
            try {
                accessSync(candidate, constants.X_OK);
                return candidate;
            } catch {
                // not here
            }
        }
    }
    throw new Error('chromium not found on PATH');
}

// Playwright gives every launch a fresh, empty temporary profile (--user-data-dir) and deletes it on close.
export async function launchBrowser() {
    const args = [
        '--headless',
        '--disable-gpu',
        '--disable-quic',
        '--no-first-run',
        '--disable-background-networking',
        '--disable-component-update',
        '--disable-sync',
    ];
    if (process.getuid?.() === 0) args.push('--no-sandbox');
    return chromium.launch({ executablePath: findChromium(), headless: true, args });
}

const crcTable = (() => {
    const table = new Uint32Array(256);
    for (let n = 0; n < 256; n++) {
        let c = n;
        for (let k = 0; k < 8; k++) c = c & 1 ? 0xedb88320 ^ (c >>> 1) : c >>> 1;
        table[n] = c >>> 0;
    }
    return table;
})();

function crc32(buf) {
    let c = 0xffffffff;
    for (const byte of buf) c = crcTable[(c ^ byte) & 0xff] ^ (c >>> 8);
    return (c ^ 0xffffffff) >>> 0;
}

function chunk(type, data) {
    const length = Buffer.alloc(4);
    length.writeUInt32BE(data.length);
    const body = Buffer.concat([Buffer.from(type, 'latin1'), data]);
    const crc = Buffer.alloc(4);
    crc.writeUInt32BE(crc32(body));
    return Buffer.concat([length, body, crc]);
}

// A valid RGB PNG. With noise=true the pixels are random, so the file stays about width*height*3 bytes long.
export function makePng(width, height, { noise = false } = {}) {
    const header = Buffer.alloc(13);
    header.writeUInt32BE(width, 0);
    header.writeUInt32BE(height, 4);
    header[8] = 8; // bit depth
    header[9] = 2; // colour type RGB
    const rowLength = width * 3 + 1;
    const raw = noise ? randomBytes(rowLength * height) : Buffer.alloc(rowLength * height, 0x80);
    for (let y = 0; y < height; y++) raw[y * rowLength] = 0; // filter type "none" per row
    const signature = Buffer.from([0x89, 0x50, 0x4e, 0x47, 0x0d, 0x0a, 0x1a, 0x0a]);
    return Buffer.concat([
        signature,
        chunk('IHDR', header),
        chunk('IDAT', deflateSync(raw, { level: noise ? 0 : 6 })),
        chunk('IEND', Buffer.alloc(0)),
    ]);
}

export const sleep = (ms) => new Promise((resolve) => setTimeout(resolve, ms));

// Polls fn until it returns a truthy value; the last error or value is reported on time-out. `what` names
// the condition, or is a function that names it at the time-out (to report what was seen last).
export async function until(fn, { timeout = 5000, interval = 50, what = 'condition' } = {}) {
    const end = Date.now() + timeout;
    let last;
    for (;;) {
        try {
            const value = await fn();
            if (value) return value;
            last = value;
        } catch (error) {
            last = error;
        }
        if (Date.now() > end) {
            const name = typeof what === 'function' ? what() : what;
            throw new Error(`timed out waiting for ${name}; last: ${last?.stack ?? JSON.stringify(last)}`);
        }
        await sleep(interval);
    }
}

// Runs fn(element, arg) in the page on the element that the locator finds. Playwright finds the element and
// runs fn in two steps, and the page redraws its lists on every refresh, so the element may have been
// replaced in between: fn would then read a detached node (innerText without line breaks, an empty
// computed style). Such a run is repeated on the element that is there now.
export async function onElement(locator, fn, arg) {
    for (let attempt = 0; attempt < 20; attempt++) {
        const handle = await locator.elementHandle();
        try {
            const value = await handle.evaluate(fn, arg);
            // a replaced node is never put back, so one still attached now was attached while fn ran
            if (await handle.evaluate((node) => node.isConnected)) return value;
        } finally {
            await handle.dispose();
        }
    }
    throw new Error(`the element of ${locator} was replaced on every one of 20 attempts`);
}

export const text = (page, selector) => page.locator(selector).evaluate((node) => node.textContent);
export const shown = (page, selector) =>
    page.locator(selector).evaluate((node) => getComputedStyle(node).display !== 'none');

// The page hides its status line this long after each message.
export const STATUS_MS = 4000;

export const GREEN = { background: 'rgba(16, 185, 129, 0.2)', border: '1px solid rgb(16, 185, 129)' };
export const RED = { background: 'rgba(239, 68, 68, 0.2)', border: '1px solid rgb(239, 68, 68)' };

export async function statusLine(page) {
    return page.locator('#status').evaluate((node) => {
        const style = getComputedStyle(node);
        return {
            text: node.textContent,
            visible: style.display !== 'none',
            background: style.backgroundColor,
            border: `${style.borderTopWidth} ${style.borderTopStyle} ${style.borderTopColor}`,
        };
    });
}

// Waits until the status line shows the message (a text or a pattern), then checks its colours.
export async function expectStatus(page, message, colours, timeout = 5000) {
    const matches = (t) => (message instanceof RegExp ? message.test(t) : t === message);
    let seen = '';
    const line = await until(async () => {
        const s = await statusLine(page);
        seen = s.text;
        return s.visible && matches(s.text) ? s : null;
    }, { timeout, interval: 20, what: () => `status ${message}; last seen "${seen}"` });
    if (colours) {
        if (line.background !== colours.background || line.border !== colours.border) {
            throw new Error(`status "${line.text}" has ${line.background} / ${line.border}`);
        }
    }
    return line.text;
}

// Chooses a recipient the page offers but keeps disabled (an untrusted device), as a script could, to see the
// node refuse the send itself.
export async function forceRecipient(page, id) {
    await page.locator('#target-peer').evaluate((select, value) => {
        [...select.options].find((o) => o.value === value).disabled = false;
        select.value = value;
    }, id);
}

// The page's own size format, to compare with what it shows.
export function formatBytes(n) {
    if (n < 1024) return `${n} Б`;
    if (n < 1024 * 1024) return `${(n / 1024).toFixed(1)} КБ`;
    if (n < 1024 * 1024 * 1024) return `${(n / (1024 * 1024)).toFixed(2)} МБ`;
    return `${(n / (1024 * 1024 * 1024)).toFixed(2)} ГБ`;
}
