// The control page under load, in headless Chromium: a stand-in of the control API on 127.0.0.1 serves the
// page and a state document with many received texts and peers; the page refreshes as always meanwhile.
// Prints one JSON object of figures on standard output. Run by bench/page.py inside a network namespace.
//   node bench/page.mjs PAGE.html TEXTS TEXT_BYTES PEERS ROUNDS
import http from 'node:http';
import { readFileSync } from 'node:fs';

const { launchBrowser } = await import(new URL('../tests/browser/helpers.mjs', import.meta.url));


const [pagePath, textCount, textBytes, peerCount, rounds] = process.argv.slice(2);
const pageBytes = readFileSync(pagePath);

function hex(n, len) {
    return n.toString(16).padStart(len, '0').slice(-len);
}

// A log-like text: numbered lines, so that it is long and has many line breaks, as the reports saw.
function logText(seed, bytes) {
    const lines = [];
    let size = 0;
    for (let i = 0; size < bytes; i++) {
        const line = `2026-12-21 06:${hex(i % 60, 2)} [worker-${seed}] request ${i} served in ${(i * 7) % 1000} us ok`;
        lines.push(line);
        size += line.length + 1;
    }
    return lines.join('\n').slice(0, bytes);
}

const peers = [];
for (let i = 0; i < Number(peerCount); i++) {
    const fp = hex(i * 2654435761, 8) + 'ab'.repeat(28);
    peers.push({ fingerprint: fp, id: fp, ips: [`10.1.${(i >> 8) & 255}.${i & 255}`], last_seen: 1700000000 + i,
        name: `Device-${String(i).padStart(3, '0')}`, online: i % 3 !== 0, pin_code: fp.slice(0, 8).toUpperCase(),
        port: 8443, verified: i % 2 === 0 });
}
const texts = [];
for (let i = 0; i < Number(textCount); i++) texts.push({ sender: `Device-${i}`, text: logText(i, Number(textBytes)), timestamp: 1700000000 + i });
const doc = {
    device_name: 'Bench', logs: [], media: [], my_fingerprint: 'f'.repeat(64), my_ip: '10.1.0.1', my_pin: 'FFFFFFFF',
    p2p_port: 8443, peers: peers.sort((a, b) => (a.name < b.name ? -1 : 1)), refused: [],
    scan: { active: false, found: 0, range: '', scanned: 0, total: 0 }, texts, transfers: [],
};
// as the node does: the texts are left out when the page names the version it holds
doc.texts_version = 1;
const body = Buffer.from(JSON.stringify(doc));
const { texts: _omitted, ...rest } = doc;
const lightBody = Buffer.from(JSON.stringify({ ...rest, texts_unchanged: true }));

const server = http.createServer((req, res) => {
    req.resume();
    req.on('end', () => {
        if (req.url === '/') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
            return res.end(pageBytes);
        }
        if (req.url.startsWith('/ui/state')) {
            res.writeHead(200, { 'Content-Type': 'application/json' });
            return res.end(req.url.includes('texts_version=1') ? lightBody : body);
        }
        res.writeHead(200, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('');
    });
});
await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
const origin = `http://127.0.0.1:${server.address().port}`;

const browser = await launchBrowser();
const page = await (await browser.newContext({ viewport: { width: 1280, height: 900 } })).newPage();
await page.goto(origin + '/');
// the first refresh has drawn everything
await page.waitForFunction((n) => document.querySelectorAll('#ram-texts > *').length === n &&
    document.querySelectorAll('#peers-list > *').length > 1, Number(textCount), { timeout: 600_000, polling: 200 });

// Latency of an input: from the event's own time stamp (when the browser took it in) to the next frame
// after its handlers ran; this includes any wait for a refresh that was busy on the main thread.
await page.evaluate(() => {
    window.__latencies = [];
    for (const type of ['click', 'keydown']) {
        window.addEventListener(type, (event) => {
            const start = event.timeStamp;
            requestAnimationFrame(() => window.__latencies.push({ type, ms: performance.now() - start }));
        });
    }
});

const results = { clicks: [], keys: [], unchanged: [], unchanged_fresh: [], fetch_parse: [] };
const n = Number(rounds);
const trust = page.locator('#peers-list button', { hasText: 'Заверить' }).first();
for (let i = 0; i < n; i++) {
    await page.waitForTimeout(97 + (i * 37) % 400); // land at different points of the refresh cycle
    const box = await trust.boundingBox();
    await page.mouse.click(box.x + box.width / 2, box.y + box.height / 2);
    const cancel = await page.locator('#trust-cancel').boundingBox();
    await page.mouse.click(cancel.x + cancel.width / 2, cancel.y + cancel.height / 2);
}
await page.locator('#text-input').focus();
for (let i = 0; i < n; i++) {
    await page.waitForTimeout(89 + (i * 41) % 400);
    await page.keyboard.press('a');
}
await page.waitForTimeout(300);
const latencies = await page.evaluate(() => window.__latencies);
results.clicks = latencies.filter((l) => l.type === 'click').map((l) => l.ms);
results.keys = latencies.filter((l) => l.type === 'keydown').map((l) => l.ms);

// A refresh that changes nothing: the drawing of a document equal to the one shown, parsed anew each
// time as a refresh would (the parse itself is measured apart below).
const draw = await page.evaluate(async (rounds) => {
    const r = await fetch('/ui/state');
    const raw = await r.text();
    const same = JSON.parse(raw);
    const unchanged = [];
    for (let i = 0; i < rounds * 4; i++) {
        const t0 = performance.now();
        window.__tessalyDraw(same);
        unchanged.push(performance.now() - t0);
    }
    const fresh = [];
    const fetchParse = [];
    for (let i = 0; i < Math.min(rounds, 10); i++) {
        const t0 = performance.now();
        const copy = await (await fetch('/ui/state?texts_version=1', { cache: 'no-store' })).json();
        copy.texts = same.texts;
        const t1 = performance.now();
        window.__tessalyDraw(copy);
        fresh.push(performance.now() - t1);
        fetchParse.push(t1 - t0);
    }
    return { unchanged, fresh, fetchParse, bytes: raw.length };
}, n);
results.unchanged = draw.unchanged;
results.unchanged_fresh = draw.fresh;
results.fetch_parse = draw.fetchParse;
results.document_bytes = draw.bytes;

await browser.close();
server.close();
process.stdout.write(JSON.stringify(results) + '\n');
