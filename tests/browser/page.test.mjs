// The control page in headless Chromium against a small stand-in of the control API on 127.0.0.1: the
// real page file is served at /, /ui/state answers whatever document a test sets, and every POST is recorded.
import { test, before, after, beforeEach, afterEach } from 'node:test';
import assert from 'node:assert/strict';
import http from 'node:http';
import { readFileSync } from 'node:fs';
import { fileURLToPath } from 'node:url';
import {
    launchBrowser, makePng, sleep, until, text, shown, GREEN, RED, STATUS_MS,
    statusLine as statusLineOf, expectStatus as expectStatusOf,
} from './helpers.mjs';

const pagePath = fileURLToPath(new URL('../../src/ui/page.html', import.meta.url));
const pageBytes = readFileSync(pagePath);
const picture = makePng(4, 3);

const FP_A = 'a1b2c3d4e5f60718293a4b5c6d7e8f90a1b2c3d4e5f60718293a4b5c6d7e8f90';
const FP_B = '0f1e2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0';
const FP_E = 'eeee2d3c4b5a69788796a5b4c3d2e1f00f1e2d3c4b5a69788796a5b4c3d2e1f0';

function idleScan() {
    return { active: false, found: 0, range: '', scanned: 0, total: 0 };
}

function baseState() {
    return {
        device_name: 'Alpha',
        logs: [],
        media: [],
        my_fingerprint: FP_A,
        my_ip: '127.0.0.1',
        my_pin: 'A1B2C3D4',
        p2p_port: 8443,
        peers: [],
        scan: idleScan(),
        texts: [],
        transfers: [],
    };
}

function peer(id, name, { verified = false, online = true, ips = ['10.0.0.2'], port = 8443 } = {}) {
    return {
        fingerprint: id,
        id,
        ips,
        last_seen: 1700000000,
        name,
        online,
        pin_code: id.slice(0, 8).toUpperCase(),
        port,
        verified,
    };
}

// --- the stand-in control API ---------------------------------------------------------------------------

const mock = {
    state: baseState(),
    raw: null, // when set, /ui/state answers this text instead of the document
    stateStatus: 200,
    stateServed: 0, // answers to /ui/state so far, whatever they were
    posts: [],
    fileGets: [],
    replies: {}, // path -> { status, body, delay }
    reset() {
        this.state = baseState();
        this.raw = null;
        this.stateStatus = 200;
        this.posts = [];
        this.fileGets = [];
        this.replies = {};
    },
    postsTo(path) {
        return this.posts.filter((p) => p.path === path);
    },
};

const server = http.createServer((req, res) => {
    const chunks = [];
    req.on('data', (c) => chunks.push(c));
    req.on('end', async () => {
        const body = Buffer.concat(chunks);
        const url = new URL(req.url, 'http://127.0.0.1');
        if (req.method === 'GET' && url.pathname === '/') {
            res.writeHead(200, { 'Content-Type': 'text/html; charset=utf-8' });
            return res.end(pageBytes);
        }
        if (req.method === 'GET' && url.pathname === '/ui/state') {
            const payload = mock.raw ?? JSON.stringify(mock.state);
            res.writeHead(mock.stateStatus, { 'Content-Type': 'application/json' });
            mock.stateServed += 1;
            return res.end(payload);
        }
        if (req.method === 'GET' && url.pathname.startsWith('/ui/files/')) {
            mock.fileGets.push(url.pathname);
            res.writeHead(200, { 'Content-Type': 'application/octet-stream' });
            return res.end(picture);
        }
        if (req.method === 'POST') {
            mock.posts.push({ path: url.pathname, headers: req.headers, body });
            const reply = mock.replies[url.pathname] ?? { status: 200, body: '' };
            if (reply.delay) await sleep(reply.delay);
            res.writeHead(reply.status, { 'Content-Type': 'text/plain; charset=utf-8' });
            return res.end(reply.body ?? '');
        }
        res.writeHead(404, { 'Content-Type': 'text/plain; charset=utf-8' });
        res.end('not found');
    });
});

let origin;
let browser;
let context;
let page;
let dialogs;
let foreignRequests;
let marker = 0;

before(async () => {
    await new Promise((resolve) => server.listen(0, '127.0.0.1', resolve));
    origin = `http://127.0.0.1:${server.address().port}`;
    browser = await launchBrowser();
});

after(async () => {
    await browser?.close();
    await new Promise((resolve) => server.close(resolve));
});

beforeEach(async () => {
    mock.reset();
    context = await browser.newContext();
    page = await context.newPage();
    dialogs = [];
    foreignRequests = [];
    page.on('dialog', (dialog) => {
        dialogs.push(dialog.message());
        dialog.dismiss().catch(() => {});
    });
    page.on('request', (request) => {
        if (!request.url().startsWith(origin + '/')) foreignRequests.push(request.url());
    });
});

afterEach(async () => {
    await context?.close();
});

// Opens the page with the given document and waits until a refresh has drawn it.
async function open(state = baseState()) {
    await publish(state);
    await page.goto(origin + '/');
    await drawn();
}

// Publishes a document under a fresh device name, so that a test can tell when a refresh has drawn it.
async function publish(state) {
    marker += 1;
    state.device_name = `${state.device_name ?? 'Node'}#${marker}`;
    mock.state = state;
    mock.raw = null;
}

async function drawn() {
    const expected = 'Устройство: ' + mock.state.device_name;
    await until(async () => (await text(page, '#my-name')) === expected, { what: expected });
}

// Waits until the page has asked for its state twice more. The page asks again only on its next tick, so
// the answer to the first of the two, and whatever the page did before it, has been handled by then: what
// has not happened yet is not going to happen late.
async function refreshed() {
    const served = mock.stateServed;
    await until(() => mock.stateServed >= served + 2, { what: 'two more refreshes' });
}

async function show(state) {
    await publish(state);
    await drawn();
}

const statusLine = () => statusLineOf(page);

// The page's arrival time: "HH:MM" today, "DD.MM.YYYY HH:MM" another day (browser and test share the zone).
function arrival(secs) {
    const d = new Date(secs * 1000);
    const two = (n) => String(n).padStart(2, '0');
    const clock = `${two(d.getHours())}:${two(d.getMinutes())}`;
    if (d.toDateString() === new Date().toDateString()) return clock;
    return `${two(d.getDate())}.${two(d.getMonth() + 1)}.${d.getFullYear()} ${clock}`;
}
const expectStatus = (message, colours) => expectStatusOf(page, message, colours);

// --- the document itself -----------------------------------------------------------------------------

test('the page file is one UTF-8 document ending with a line break after its closing tag', () => {
    const source = pageBytes.toString('utf8');
    assert.ok(Buffer.from(source, 'utf8').equals(pageBytes), 'valid UTF-8');
    assert.ok(source.startsWith('<!DOCTYPE html>'));
    assert.ok(source.endsWith('</html>\n'));
    // inline handlers would put data into script source
    assert.doesNotMatch(source, /\son[a-z]+\s*=/i);
});

test('head, fixed texts, placeholders and initial contents before any state arrives', async () => {
    mock.stateStatus = 500;
    mock.raw = 'oops';
    await page.goto(origin + '/');
    await until(async () => mock.posts.length === 0 && (await page.evaluate(() => document.readyState)) === 'complete');
    await refreshed(); // the failing answers have come and been handled
    assert.equal(await page.title(), 'Tessaly — Постоянный PIN | Текст в ОЗУ | Медиа на Диск');
    const head = await page.evaluate(() => ({
        lang: document.documentElement.lang,
        charset: document.characterSet,
        viewport: document.querySelector('meta[name="viewport"]')?.content,
    }));
    assert.deepEqual(head, { lang: 'ru', charset: 'UTF-8', viewport: 'width=device-width, initial-scale=1.0' });

    const initial = {
        '#my-name': 'Загрузка...',
        '#my-ip': '',
        '#my-pin': '--------',
        '#btn-scan-range': 'Сканировать диапазон',
        '#btn-scan-all': 'Вся подсеть (.1–254)',
        '#scan-label': 'Сканирование...',
        '#scan-numbers': '0 / 0',
        '#peers-list': 'Поиск устройств в локальной сети...',
        '#send-media-btn': 'Отправить медиа на диск получателя',
        '#transfers-list': '',
        '#ram-texts': '',
        '#disk-media': '',
    };
    for (const [selector, expected] of Object.entries(initial)) {
        assert.equal((await text(page, selector)).trim(), expected, selector);
    }
    const placeholders = {
        '#manual-ip-input': 'Один IP:порт (напр. 192.168.1.55 или 192.168.1.55:8443)',
        '#scan-range-input': 'Напр. 192.168.1.1-254 или 192.168.1.10-50',
        '#text-input': 'Введите текст (Enter — отправить, Shift+Enter — новая строка)...',
    };
    for (const [selector, expected] of Object.entries(placeholders)) {
        assert.equal(await page.locator(selector).getAttribute('placeholder'), expected, selector);
    }
    assert.equal(await shown(page, '#status'), false);
    assert.equal(await shown(page, '#scan-progress-box'), false);
    assert.equal(await page.locator('#scan-bar-fill').evaluate((n) => n.style.width), '0%');
    assert.deepEqual(
        await page.locator('#target-peer option').evaluateAll((os) => os.map((o) => [o.value, o.textContent])),
        [['', '-- Выберите устройство --']]);
    // several files at once now
    assert.equal(await page.locator('#media-input').evaluate((n) => n.type === 'file' && n.multiple), true);

    const body = await page.evaluate(() => document.body.innerText);
    for (const fixed of ['Постоянный PIN устройства:', '1. Устройства в сети', 'Опросить известных', 'Найти IP',
        'Сканер диапазона IP-адресов:', '2. Отправка данных (по нажатию)', 'Получатель (должен быть заверен):',
        'Отправить текст в ОЗУ', 'Входящий текст', 'ТОЛЬКО В ОЗУ', 'Очистить ОЗУ', 'Входящие медиафайлы',
        'НА ДИСКЕ (./received_media)']) {
        assert.ok(body.includes(fixed), fixed);
    }
    // header, status line (in its message bar) and six cards, in this order, inside one grid
    const layout = await page.evaluate(() => {
        const grid = document.querySelector('#message-bar').parentElement;
        return {
            display: getComputedStyle(grid).display,
            children: [...grid.children].map((c) => c.id || c.tagName.toLowerCase()),
            cards: grid.querySelectorAll(':scope > section').length,
        };
    });
    assert.equal(layout.display, 'grid');
    assert.deepEqual(layout.children.slice(0, 2), ['header', 'message-bar']);
    assert.deepEqual(layout.children.slice(2), ['devices-card', 'send-card', 'texts-card', 'media-card', 'pair-card', 'guest-card']);
    assert.equal(layout.cards, 6);
    assert.deepEqual(dialogs, []);
});

test('style tokens and the one-column layout of narrow windows', async () => {
    await open();
    const tokens = await page.evaluate(() => {
        const style = getComputedStyle(document.documentElement);
        return Object.fromEntries(['--bg', '--card', '--border', '--accent', '--green', '--red', '--text', '--muted']
            .map((name) => [name, style.getPropertyValue(name).trim()]));
    });
    assert.deepEqual(tokens, {
        '--bg': '#0f172a', '--card': '#1e293b', '--border': '#334155', '--accent': '#3b82f6',
        '--green': '#10b981', '--red': '#ef4444', '--text': '#f8fafc', '--muted': '#94a3b8',
    });
    const columns = () => page.evaluate(() =>
        getComputedStyle(document.querySelector('#message-bar').parentElement).gridTemplateColumns.split(' ').length);
    await page.setViewportSize({ width: 1200, height: 800 });
    assert.equal(await columns(), 2);
    await page.setViewportSize({ width: 800, height: 800 });
    assert.equal(await columns(), 1);
    assert.equal(await page.locator('#my-pin').evaluate((n) => getComputedStyle(n).backgroundColor), 'rgb(29, 78, 216)');
});

test('the page loads nothing from anywhere but its own node', async () => {
    const state = baseState();
    state.media = [{ filename: 'a.png', mime: 'image/png', saved_path: '/x/a.png', sender: 'B', size: 10, timestamp: 1, trusted: true }];
    await open(state);
    await refreshed();
    assert.deepEqual(foreignRequests, []);
});

// --- refresh ------------------------------------------------------------------------------------------

test('header lines come from the document', async () => {
    const state = baseState();
    state.my_ip = '192.168.7.9';
    state.p2p_port = 9443;
    await open(state);
    assert.equal(await text(page, '#my-ip'), 'Наш адрес: 192.168.7.9:9443 | ID: a1b2c3d4e5f60718293a...');
    assert.equal(await text(page, '#my-pin'), 'A1B2C3D4');
});

test('the range field is filled once, and only from a LAN address', async () => {
    await open(baseState()); // 127.0.0.1
    const range = page.locator('#scan-range-input');
    assert.equal(await range.inputValue(), '');
    await range.fill('typed by hand');
    for (const ip of ['127.0.0.1', 'localhost', '10.0.0', '1.2.3.4.5']) {
        const state = baseState();
        state.my_ip = ip;
        await show(state);
        assert.equal(await range.inputValue(), 'typed by hand', ip);
    }
    const lan = baseState();
    lan.my_ip = '192.168.1.37';
    await show(lan);
    assert.equal(await range.inputValue(), '192.168.1.1-254');

    await range.fill('10.1.1.1-5');
    const other = baseState();
    other.my_ip = '10.20.30.40';
    await show(other);
    assert.equal(await range.inputValue(), '10.1.1.1-5');
});

test('scan box: hidden while idle, live while active, kept after the scan with "завершено"', async () => {
    await open();
    assert.equal(await shown(page, '#scan-progress-box'), false);

    const running = baseState();
    running.scan = { active: true, found: 1, range: '10.0.0.1-8', scanned: 1, total: 8 };
    await show(running);
    assert.equal(await shown(page, '#scan-progress-box'), true);
    assert.equal(await text(page, '#scan-label'), 'Сканирование 10.0.0.1-8... (найдено: 1)');
    assert.equal(await text(page, '#scan-numbers'), '1 / 8 (13%)'); // 12.5 rounds up
    assert.equal(await page.locator('#scan-bar-fill').evaluate((n) => n.style.width), '13%');
    assert.equal(await page.locator('#btn-scan-range').isDisabled(), true);
    assert.equal(await page.locator('#btn-scan-all').isDisabled(), true);

    const finished = baseState();
    finished.scan = { active: false, found: 2, range: '10.0.0.1-8', scanned: 8, total: 8 };
    await show(finished);
    assert.equal(await text(page, '#scan-label'), 'Сканирование 10.0.0.1-8 завершено (найдено: 2)');
    assert.equal(await text(page, '#scan-numbers'), '8 / 8 (100%)');
    assert.equal(await page.locator('#scan-bar-fill').evaluate((n) => n.style.width), '100%');
    assert.equal(await page.locator('#btn-scan-range').isDisabled(), false);
    assert.equal(await page.locator('#btn-scan-all').isDisabled(), false);

    await show(baseState()); // an idle record again leaves the box as it was
    assert.equal(await shown(page, '#scan-progress-box'), true);
    assert.equal(await text(page, '#scan-numbers'), '8 / 8 (100%)');
});

test('transfers: direction, percentage or done, sizes, and no error text', async () => {
    const state = baseState();
    state.transfers = [
        { direction: 'out', done: false, error: null, filename: 'a.bin', id: 't1', peer_name: 'Bob', percent: 42,
            total_bytes: 1536, transferred_bytes: 512, updated_at: 1 },
        { direction: 'in', done: true, error: 'secret failure', filename: 'pic.png', id: 't2', peer_name: 'Eve',
            percent: 97, total_bytes: 2359296, transferred_bytes: 2359296, updated_at: 1 },
    ];
    await open(state);
    const blocks = await page.locator('#transfers-list > *').evaluateAll((nodes) => nodes.map((n) => ({
        text: n.innerText.replace(/\s+/g, ' ').trim(),
        bar: n.querySelector('[style*="width"]')?.style.width,
        nameColour: getComputedStyle([...n.querySelectorAll('*')]
            .find((e) => e.textContent === 'a.bin' || e.textContent === 'pic.png')).color,
    })));
    assert.equal(blocks.length, 2);
    assert.equal(blocks[0].text, '⬆️ Отправка на Bob: a.bin 42% 512 Б из 1.5 КБ Передача по TLS...');
    assert.equal(blocks[0].bar, '42%');
    assert.equal(blocks[1].text, '⬇️ Прием от Eve: pic.png ✓ Завершено 2.25 МБ из 2.25 МБ Сохранено на диске');
    assert.equal(blocks[1].bar, '97%');
    for (const block of blocks) assert.equal(block.nameColour, 'rgb(96, 165, 250)');

    await show(baseState());
    assert.equal(await page.locator('#transfers-list > *').count(), 0);
});

test('peers: empty list text, rows with PIN and trust state, trust buttons', async () => {
    await open();
    assert.equal(await text(page, '#peers-list'),
        'Устройства пока не найдены. Нажмите «Вся подсеть (.1–254)» или введите IP вручную.');

    const state = baseState();
    state.peers = [
        peer(FP_B, 'Bob', { verified: true, ips: ['10.0.0.2', '10.0.0.3'], port: 9443 }),
        peer(FP_E, 'Eve', { online: false, ips: ['10.0.0.9'] }),
    ];
    await show(state);
    const rows = await page.locator('#peers-list > *').evaluateAll((nodes) => nodes.map((n) => ({
        text: n.innerText.replace(/\s+/g, ' ').trim(),
        dot: getComputedStyle(n.querySelector('.dot')).backgroundColor,
        button: n.querySelector('button').textContent,
    })));
    assert.deepEqual(rows, [
        { text: 'Bob (10.0.0.2, 10.0.0.3:9443) PIN: [0F1E2D3C] | Статус: Заверен Отозвать', dot: 'rgb(16, 185, 129)',
            button: 'Отозвать' },
        { text: 'Eve (10.0.0.9:8443) PIN: [EEEE2D3C] | Статус: Не заверен Заверить Забыть', dot: 'rgb(100, 116, 139)',
            button: 'Заверить' },
    ]);

    // trusting asks to compare the PIN first; cancelling sends nothing (revoking asks nothing)
    await page.getByRole('button', { name: 'Заверить' }).click();
    assert.equal(await text(page, '#trust-question'), 'PIN на экране другого устройства: EEEE2D3C — совпадает?');
    await page.locator('#trust-cancel').click();
    assert.equal(await shown(page, '#trust-dialog'), false);
    await page.getByRole('button', { name: 'Заверить' }).click();
    await page.locator('#trust-confirm').click();
    await expectStatus('Сертификат устройства заверен', GREEN);
    await page.getByRole('button', { name: 'Отозвать' }).click();
    await expectStatus('Доверие устройству отозвано', GREEN);
    assert.deepEqual(mock.postsTo('/ui/trust').map((p) => JSON.parse(p.body)),
        [{ peer_id: FP_E, trust: true }, { peer_id: FP_B, trust: false }]);

    // a refused trust request shows nothing
    await page.evaluate(() => { document.getElementById('status').style.display = 'none'; });
    mock.replies['/ui/trust'] = { status: 404, body: 'Устройство не найдено' };
    await page.getByRole('button', { name: 'Заверить' }).click();
    await page.locator('#trust-confirm').click();
    await until(() => mock.postsTo('/ui/trust').length === 3);
    await refreshed();
    assert.equal((await statusLine()).visible, false);
});

test('recipient selector is rebuilt only when its key changes, keeping the selection', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob', { verified: true }), peer(FP_E, 'Eve', { ips: ['10.0.0.9', '10.0.0.8'] })];
    await open(state);
    // names are isolated (FSI … PDI) so that they cannot reorder the label around them
    assert.equal(await page.locator(`#target-peer option[value="${FP_B}"]`).textContent(), '\u2068Bob\u2069 [0F1E2D3C] (10.0.0.2) ✓');
    const options = () => page.locator('#target-peer option')
        .evaluateAll((os) => os.map((o) => [o.value, o.textContent.replace(/[\u2068\u2069]/g, '')]));
    assert.deepEqual(await options(), [
        ['', '-- Выберите устройство --'],
        [FP_B, 'Bob [0F1E2D3C] (10.0.0.2) ✓'],
        [FP_E, 'Eve [EEEE2D3C] (10.0.0.9) 🔒 [Не заверен]'],
    ]);
    // an untrusted device is listed but cannot be chosen
    assert.deepEqual(await page.locator('#target-peer option').evaluateAll((os) => os.map((o) => o.disabled)), [false, false, true]);
    await assert.rejects(page.locator('#target-peer').selectOption(FP_E, { timeout: 300 }));
    // chosen anyway (by a script), it stays while the key is unchanged: the node refuses such a send itself
    await page.locator('#target-peer').evaluate((select, id) => {
        const option = [...select.options].find((o) => o.value === id);
        option.disabled = false;
        select.value = id;
    }, FP_E);
    await page.evaluate(() => { document.querySelector('#target-peer option:last-child').stamp = 'old'; });

    // same ids, flags and first addresses: a new name, port and online state do not rebuild it
    const same = baseState();
    same.peers = [peer(FP_B, 'Bobby', { verified: true, online: false }), peer(FP_E, 'Evil', { ips: ['10.0.0.9'], port: 1 })];
    await show(same);
    await refreshed();
    assert.equal(await page.evaluate(() => document.querySelector('#target-peer option:last-child').stamp), 'old');
    assert.equal(await page.locator('#target-peer').inputValue(), FP_E);

    // a changed flag rebuilds it with the new texts and keeps the chosen peer
    const trusted = baseState();
    trusted.peers = [peer(FP_B, 'Bob', { verified: true }), peer(FP_E, 'Eve', { verified: true, ips: ['10.0.0.9'] })];
    await show(trusted);
    assert.equal(await page.evaluate(() => document.querySelector('#target-peer option:last-child').stamp), undefined);
    assert.deepEqual((await options())[2], [FP_E, 'Eve [EEEE2D3C] (10.0.0.9) ✓']);
    assert.equal(await page.locator('#target-peer').inputValue(), FP_E);

    // trust withdrawn from the chosen device: the choice goes with it
    const revoked = baseState();
    revoked.peers = [peer(FP_B, 'Bob', { verified: true }), peer(FP_E, 'Eve', { ips: ['10.0.0.9'] })];
    await show(revoked);
    assert.equal(await page.locator('#target-peer').inputValue(), '');
    await page.locator('#target-peer').selectOption(FP_B);

    // a new first address also changes the key; a peer that is gone leaves the empty choice
    const moved = baseState();
    moved.peers = [peer(FP_B, 'Bob', { verified: true, ips: ['10.0.0.77'] })];
    await show(moved);
    assert.deepEqual(await options(), [['', '-- Выберите устройство --'], [FP_B, 'Bob [0F1E2D3C] (10.0.0.77) ✓']]);
    assert.equal(await page.locator('#target-peer').inputValue(), FP_B);
    await show(baseState());
    assert.equal(await page.locator('#target-peer').inputValue(), '');
});

test('texts: empty buffer, sender and line breaks, copy puts exactly that text on the clipboard', async () => {
    await context.grantPermissions(['clipboard-read', 'clipboard-write'], { origin });
    await open();
    assert.equal(await text(page, '#ram-texts'), 'Буфер ОЗУ пуст');
    const state = baseState();
    state.texts = [
        { sender: 'Bob', text: 'first line\n  second line', timestamp: 2 },
        { sender: 'Eve', text: 'older', timestamp: 1 },
    ];
    await show(state);
    const entries = page.locator('#ram-texts > *');
    assert.equal(await entries.count(), 2);
    assert.match(await entries.nth(0).innerText(), /^От: Bob/);
    assert.ok((await entries.nth(0).innerText()).includes('first line\n  second line'));
    await entries.nth(1).getByRole('button', { name: 'Скопировать' }).click();
    await expectStatus('Текст скопирован в буфер обмена', GREEN);
    assert.equal(await page.evaluate(() => navigator.clipboard.readText()), 'older');
    await entries.nth(0).getByRole('button', { name: 'Скопировать' }).click();
    await until(async () => (await page.evaluate(() => navigator.clipboard.readText())) === 'first line\n  second line',
        { what: 'clipboard' });
});

test('media: sizes, percent-encoded links in a new tab, previews for pictures only', async () => {
    await open();
    assert.equal(await text(page, '#disk-media'), 'Нет сохраненных медиафайлов');
    const state = baseState();
    state.media = [
        { filename: '1700000000_отчёт за май.pdf', mime: 'application/pdf', saved_path: '/data/received_media/1700000000_отчёт за май.pdf',
            sender: 'Bob', size: 1023, timestamp: 2, trusted: true, sender_fingerprint: FP_B },
        { filename: '1700000000_my pic+1%.png', mime: 'image/png', saved_path: '/data/received_media/1700000000_my pic+1%.png',
            sender: 'Eve', size: 1536, timestamp: 1, trusted: true, sender_fingerprint: '' },
    ];
    await show(state);
    const entries = await page.locator('#disk-media > *').evaluateAll((nodes) => nodes.map((n) => {
        const link = n.querySelector('a');
        const img = n.querySelector('img');
        return {
            text: n.innerText.replace(/\s+/g, ' ').trim(),
            href: link.getAttribute('href'),
            target: link.target,
            link: link.textContent,
            underline: getComputedStyle(link).textDecorationLine,
            colour: getComputedStyle(link).color,
            img: img && { src: img.getAttribute('src'), maxHeight: getComputedStyle(img).maxHeight },
        };
    }));
    // the shown name drops the seconds prefix and the arrival time stands beside the sender; the link and
    // the path keep the real name
    assert.deepEqual(entries, [
        {
            text: `От: Bob ${arrival(2)} 1023 Б Удалить отчёт за май.pdf ↗ Диск: /data/received_media/1700000000_отчёт за май.pdf`,
            href: '/ui/files/1700000000_%D0%BE%D1%82%D1%87%D1%91%D1%82%20%D0%B7%D0%B0%20%D0%BC%D0%B0%D0%B9.pdf',
            target: '_blank', link: 'отчёт за май.pdf ↗', underline: 'none', colour: 'rgb(96, 165, 250)',
            img: null,
        },
        {
            text: `От: Eve ${arrival(1)} 1.5 КБ Удалить my pic+1%.png ↗ Диск: /data/received_media/1700000000_my pic+1%.png`,
            href: '/ui/files/1700000000_my%20pic%2B1%25.png',
            target: '_blank', link: 'my pic+1%.png ↗', underline: 'none', colour: 'rgb(96, 165, 250)',
            img: { src: '/ui/files/1700000000_my%20pic%2B1%25.png', maxHeight: '180px' },
        },
    ]);
    // the preview really loads from the node, although it answers as application/octet-stream
    await until(() => page.locator('#disk-media img').evaluate((img) => img.complete && img.naturalWidth === 4),
        { what: 'preview decoded' });
    assert.ok(mock.fileGets.includes('/ui/files/1700000000_my%20pic%2B1%25.png'));
});

test('media: a file from a device not trusted here has no preview, saves instead of opening, and offers Удалить', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob')];
    state.media = [
        { filename: '1700000000_x.png', mime: 'image/png', saved_path: '/m/1700000000_x.png', sender: 'Bob', size: 3,
            timestamp: 2, trusted: false, sender_fingerprint: FP_B },
        { filename: '1700000000_y.png', mime: 'image/png', saved_path: '/m/1700000000_y.png', sender: 'Кто-то', size: 3,
            timestamp: 1, trusted: false, sender_fingerprint: '' },
    ];
    await open(state);
    const entries = await page.locator('#disk-media > *').evaluateAll((nodes) => nodes.map((n) => ({
        head: n.querySelector('.item-head').innerText.replace(/\s+/g, ' ').trim(),
        img: n.querySelectorAll('img').length,
        download: n.querySelector('a').getAttribute('download'),
        target: n.querySelector('a').getAttribute('target'),
        buttons: [...n.querySelectorAll('.notice button')].map((b) => b.textContent),
    })));
    assert.deepEqual(entries, [
        { head: `От: Bob от незаверенного устройства ${arrival(2)} 3 Б`, img: 0, download: '1700000000_x.png', target: null,
            buttons: ['Удалить', 'Сравнить PIN и заверить'] },
        // no certificate came with it: there is no device to trust
        { head: `От: Кто-то от незаверенного устройства ${arrival(1)} 3 Б`, img: 0, download: '1700000000_y.png', target: null,
            buttons: ['Удалить'] },
    ]);
    assert.equal(mock.fileGets.length, 0, 'nothing of a stranger\'s file is loaded by the page');
    await page.locator('#disk-media > *').first().getByRole('button', { name: 'Сравнить PIN и заверить' }).click();
    assert.match(await page.locator('#trust-question').innerText(), /0F1E2D3C/);
    await page.locator('#trust-cancel').click();
    mock.replies['/ui/delete-media'] = { status: 404, body: 'Файл не найден на диске' };
    const remove = page.locator('#disk-media > *').nth(1).locator('.notice button', { hasText: 'Удалить' });
    await remove.click();
    await remove.click();
    await until(() => mock.postsTo('/ui/delete-media').length === 1);
    assert.deepEqual(JSON.parse(mock.postsTo('/ui/delete-media')[0].body), { filename: '1700000000_y.png' });
    await expectStatus('Файл не найден на диске', RED);
});

test('markup from the node is shown literally and nothing of it runs', async () => {
    const evil = '<img src=x onerror="window.__pwned=1;alert(1)">';
    const quoteId = `x'");window.__pwned=2;//`;
    const state = baseState();
    state.my_pin = '<b>PIN</b>';
    state.peers = [
        { ...peer(quoteId, evil, { ips: ['<i>ip</i>'] }), pin_code: '<u>1</u>' },
    ];
    state.texts = [{ sender: evil, text: '<script>window.__pwned=3</script><b>bold?</b> & \'q\'', timestamp: 1 }];
    state.media = [{ filename: '<img src=y onerror=alert(3)>.txt', mime: 'text/plain', saved_path: '<svg onload=alert(4)>',
        sender: '<a href="javascript:alert(5)">s</a>', size: 5, timestamp: 1, trusted: true }];
    state.transfers = [{ direction: 'in', done: false, error: null, filename: '<img src=z onerror=alert(6)>',
        id: 't', peer_name: '<script>alert(7)</script>', percent: 1, total_bytes: 10, transferred_bytes: 1, updated_at: 1 }];
    state.scan = { active: true, found: 0, range: '<img src=w onerror=alert(8)>', scanned: 0, total: 1 };
    await open(state);
    await refreshed();

    const findings = await page.evaluate(() => ({
        imgs: document.querySelectorAll('img').length,
        scripts: document.querySelectorAll('script').length,
        foreign: document.querySelectorAll('svg, u, i, b:not([class]) b, a[href^="javascript"]').length,
        pwned: window.__pwned,
        body: document.body.innerText,
        option: document.querySelector('#target-peer option:last-child').textContent,
    }));
    assert.equal(findings.imgs, 0);
    // only the page's own scripts: none came from the node's data
    assert.equal(findings.scripts, pageBytes.toString('utf8').match(/<script>/g).length);
    assert.equal(findings.foreign, 0);
    assert.equal(findings.pwned, undefined);
    for (const literal of [evil, '<script>window.__pwned=3</script><b>bold?</b> & \'q\'', '<img src=y onerror=alert(3)>.txt ↗',
        'Диск: <svg onload=alert(4)>', '<a href="javascript:alert(5)">s</a>', '<script>alert(7)</script>',
        '<img src=w onerror=alert(8)>', '<b>PIN</b>', '[<u>1</u>]', '(<i>ip</i>:8443)']) {
        assert.ok(findings.body.includes(literal), literal);
    }
    assert.equal(findings.option, `\u2068${evil}\u2069 [<u>1</u>] (<i>ip</i>) 🔒 [Не заверен]`);
    assert.equal(await page.locator('#disk-media a').getAttribute('href'),
        '/ui/files/' + encodeURIComponent('<img src=y onerror=alert(3)>.txt'));

    // the trust button carries the id as data: the exact text arrives, and nothing runs
    await page.getByRole('button', { name: 'Заверить' }).click();
    assert.equal(await text(page, '#trust-question'), 'PIN на экране другого устройства: <u>1</u> — совпадает?');
    assert.ok((await text(page, '#trust-detail')).includes(evil));
    await page.locator('#trust-confirm').click();
    await until(() => mock.postsTo('/ui/trust').length === 1);
    assert.deepEqual(JSON.parse(mock.postsTo('/ui/trust')[0].body), { peer_id: quoteId, trust: true });
    assert.equal(await page.evaluate(() => window.__pwned), undefined);
    assert.deepEqual(dialogs, []);
});

test('a failing refresh changes nothing; a missing member stops it after the steps before', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob')];
    state.transfers = [{ direction: 'out', done: false, error: null, filename: 'a.bin', id: 't1', peer_name: 'Bob',
        percent: 5, total_bytes: 100, transferred_bytes: 5, updated_at: 1 }];
    await open(state);
    const peersBefore = await text(page, '#peers-list');

    for (const raw of ['{not json', '', '[]', 'null']) {
        mock.raw = raw;
        await refreshed();
        assert.match(await text(page, '#my-name'), /^Устройство: Alpha#\d+$/, JSON.stringify(raw));
        assert.equal(await text(page, '#peers-list'), peersBefore);
    }
    mock.raw = null;
    mock.stateStatus = 500;
    await refreshed();
    assert.equal(await text(page, '#peers-list'), peersBefore);
    mock.stateStatus = 200;

    // no "peers": header and transfers are redrawn, peers, selector, texts and media stay
    const partial = baseState();
    delete partial.peers;
    partial.texts = [{ sender: 'Z', text: 'should not appear', timestamp: 1 }];
    await show(partial);
    assert.equal(await page.locator('#transfers-list > *').count(), 0);
    assert.equal(await text(page, '#peers-list'), peersBefore);
    assert.equal(await page.locator('#target-peer option').count(), 2);
    assert.equal(await text(page, '#ram-texts'), 'Буфер ОЗУ пуст');
    assert.equal((await statusLine()).visible, false);
});

// --- actions ------------------------------------------------------------------------------------------

test('each check before sending shows its error and sends nothing', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob', { verified: true })];
    await open(state);
    await page.locator('#scan-range-input').fill('');
    const cases = [
        { what: 'blank range', prepare: () => page.locator('#scan-range-input').fill('   '),
            click: '#btn-scan-range', message: 'Введите диапазон IP (например 192.168.1.1-254 или 192.168.1.10-50)' },
        { what: 'blank address', prepare: () => page.locator('#manual-ip-input').fill(' \t '),
            click: 'button:text-is("Найти IP")', message: 'Введите IP-адрес устройства' },
        { what: 'text without recipient', prepare: () => page.locator('#text-input').fill('hello'),
            click: 'button:text-is("Отправить текст в ОЗУ")', message: 'Выберите устройство-получатель!' },
        { what: 'blank text', prepare: async () => {
            await page.locator('#target-peer').selectOption(FP_B);
            await page.locator('#text-input').fill('  \n ');
        }, click: 'button:text-is("Отправить текст в ОЗУ")', message: 'Введите текст для отправки!' },
        { what: 'file without recipient', prepare: async () => {
            await page.locator('#target-peer').selectOption('');
            await page.locator('#media-input').setInputFiles({ name: 'a.txt', mimeType: 'text/plain', buffer: Buffer.from('a') });
        }, click: '#send-media-btn', message: 'Выберите устройство-получатель!' },
        { what: 'no file', prepare: async () => {
            await page.locator('#target-peer').selectOption(FP_B);
            await page.locator('#media-input').setInputFiles([]);
        }, click: '#send-media-btn', message: 'Выберите медиафайл!' },
    ];
    for (const c of cases) {
        await page.evaluate(() => { document.getElementById('status').textContent = ''; });
        await c.prepare();
        await page.locator(c.click).click();
        await expectStatus(c.message, RED);
        assert.deepEqual(mock.posts.map((p) => p.path), [], c.what);
    }
});

// Errors now stay until the next action or a tap on them; successes still fade 4 s after they are shown.
test('status line: a success hides 4 s after it is shown, an error stays until the next action or a tap', async () => {
    await open();
    await page.locator('#btn-scan-range').click(); // the range field is empty: an error
    await expectStatus('Введите диапазон IP (например 192.168.1.1-254 или 192.168.1.10-50)', RED);
    await sleep(STATUS_MS + 800);
    assert.equal((await statusLine()).visible, true, 'the error is still shown');
    await page.locator('#status').click();
    assert.equal((await statusLine()).visible, false, 'a tap dismisses it');

    await page.locator('button:text-is("Найти IP")').click();
    await expectStatus('Введите IP-адрес устройства', RED);
    await page.locator('button:text-is("Опросить известных")').click(); // the next action clears it
    const start = Date.now();
    await expectStatus('Запущен опрос известных узлов', GREEN);
    await until(async () => !(await statusLine()).visible, { timeout: STATUS_MS + 3000, interval: 20, what: 'hidden' });
    const elapsed = Date.now() - start;
    assert.ok(elapsed >= STATUS_MS - 200 && elapsed < STATUS_MS + 1500, `hidden after ${elapsed} ms`);
});

test('find one address: port parsing, progress message, success and server error', async () => {
    await open();
    const input = page.locator('#manual-ip-input');
    const find = page.locator('button:text-is("Найти IP")');
    const cases = [
        ['192.168.1.55', '192.168.1.55', 8443],
        ['192.168.1.55:abc', '192.168.1.55', 8443],
        ['192.168.1.55:9000', '192.168.1.55', 9000],
        ['  10.0.0.5:12ab ', '10.0.0.5', 12],
        ['10.0.0.5:0', '10.0.0.5', 8443],
        [':9000', '', 9000],
    ];
    for (const [typed, ip, port] of cases) {
        const count = mock.postsTo('/ui/manual-peer').length;
        await input.fill(typed);
        await find.click();
        await until(() => mock.postsTo('/ui/manual-peer').length === count + 1, { what: typed });
        const sent = mock.postsTo('/ui/manual-peer').at(-1);
        assert.deepEqual(JSON.parse(sent.body), { ip, port }, typed);
        assert.match(sent.headers['content-type'], /^application\/json/);
        await expectStatus(`Узел ${ip} подключен (оба устройства обменялись PIN-кодами)!`, GREEN);
        assert.equal(await input.inputValue(), '');
    }

    mock.replies['/ui/manual-peer'] = { status: 400, body: 'Узел 10.9.9.9 недоступен: refused', delay: 700 };
    await input.fill('10.9.9.9:7000');
    await find.click();
    await expectStatus('Связь с узлом 10.9.9.9:7000...', GREEN);
    // the node's text first, then what to do about it
    await expectStatus(/^Узел 10\.9\.9\.9 недоступен: refused — Проверьте адрес и порт/, RED);
    assert.equal(await input.inputValue(), '10.9.9.9:7000');
});

test('scan actions send the typed range or "all" and show the server text on refusal', async () => {
    await open();
    await page.locator('#scan-range-input').fill('  10.0.0.1-20 ');
    await page.locator('#btn-scan-range').click();
    await expectStatus('Сканирование диапазона запущено...', GREEN);
    await page.locator('#btn-scan-all').click();
    await until(() => mock.postsTo('/ui/scan-range').length === 2);
    const sent = mock.postsTo('/ui/scan-range');
    assert.deepEqual(sent.map((p) => JSON.parse(p.body)), [{ range: '10.0.0.1-20' }, { range: 'all' }]);
    assert.match(sent[0].headers['content-type'], /^application\/json/);

    mock.replies['/ui/scan-range'] = { status: 409, body: 'Сканирование уже выполняется' };
    await page.locator('#btn-scan-all').click();
    await expectStatus('Сканирование уже выполняется', RED);
});

test('send text: Enter sends, Shift+Enter breaks the line, the button sends, errors show the server text', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob', { verified: true })];
    await open(state);
    await page.locator('#target-peer').selectOption(FP_B);
    const box = page.locator('#text-input');
    await box.click();
    await page.keyboard.type('  Привет');
    await page.keyboard.press('Shift+Enter');
    await page.keyboard.type('мир  ');
    assert.equal(await box.inputValue(), '  Привет\nмир  ');
    assert.equal(mock.postsTo('/ui/send-text').length, 0);
    await page.keyboard.press('Enter');
    await expectStatus('Текст успешно доставлен в ОЗУ получателя', GREEN);
    assert.deepEqual(JSON.parse(mock.postsTo('/ui/send-text')[0].body), { peer_id: FP_B, text: 'Привет\nмир' });
    assert.equal(await box.inputValue(), '');

    mock.replies['/ui/send-text'] = { status: 403, body: "Сначала заверьте сертификат устройства 'Bob' [PIN: 0F1E2D3C]!" };
    await box.fill('again');
    await page.locator('button:text-is("Отправить текст в ОЗУ")').click();
    await expectStatus("Сначала заверьте сертификат устройства 'Bob' [PIN: 0F1E2D3C]!", RED);
    assert.equal(await box.inputValue(), 'again');
    assert.equal(JSON.parse(mock.postsTo('/ui/send-text')[1].body).text, 'again');
});

test('send a file: headers, body, disabled button during the request, messages', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob', { verified: true })];
    await open(state);
    await page.locator('#target-peer').selectOption(FP_B);
    const bytes = makePng(16, 16, { noise: true });
    await page.locator('#media-input').setInputFiles({ name: 'фото 1+.png', mimeType: 'image/png', buffer: bytes });
    mock.replies['/ui/send-media'] = { status: 200, body: '', delay: 800 };
    const button = page.locator('#send-media-btn');
    await button.click();
    await until(() => button.isDisabled(), { what: 'disabled during the request' });
    await expectStatus('Файл "фото 1+.png" успешно передан на диск получателя', GREEN);
    assert.equal(await button.isDisabled(), false);
    assert.equal(await page.locator('#media-input').evaluate((n) => n.files.length), 0);
    const sent = mock.postsTo('/ui/send-media')[0];
    assert.equal(sent.headers['x-target-id'], FP_B);
    assert.equal(sent.headers['x-filename'], encodeURIComponent('фото 1+.png'));
    assert.equal(sent.headers['content-type'], 'image/png');
    assert.ok(sent.body.equals(bytes));

    mock.replies['/ui/send-media'] = { status: 502, body: 'Ошибка TLS/Сети: timeout' };
    await page.locator('#media-input').setInputFiles({ name: 'noext', mimeType: '', buffer: Buffer.from('xyz') });
    await button.click();
    await expectStatus(/^Ошибка TLS\/Сети: timeout — Устройство-получатель не ответило: /, RED);
    assert.equal(await button.isDisabled(), false);
    // the files went into the queue: the failed delivery stays there with its outcome until dismissed
    // (the queue is redrawn a moment after a change, not at once)
    const failed = page.locator('#queue-list .queue-item.failed');
    const outcome = /noext[\s\S]*✕ ошибка[\s\S]*Ошибка TLS\/Сети: timeout/;
    await until(async () => (await failed.count()) === 1 && outcome.test(await failed.innerText()),
        { what: 'the failed delivery in the queue with its outcome' });
    await failed.getByRole('button', { name: 'Убрать' }).click();
    await until(async () => (await failed.count()) === 0, { what: 'the failed delivery removed' });
    const second = mock.postsTo('/ui/send-media')[1];
    assert.equal(second.headers['content-type'], 'application/octet-stream');
    assert.equal(second.body.toString(), 'xyz');
});

test('files dropped on the send card each go as a request of their own', async () => {
    const state = baseState();
    state.peers = [peer(FP_B, 'Bob', { verified: true })];
    await open(state);
    // without a recipient a drop is refused like a pick
    const drop = (names) => page.evaluate((list) => {
        const data = new DataTransfer();
        for (const name of list) data.items.add(new File([name + ' body'], name, { type: 'text/plain' }));
        const card = document.getElementById('send-card');
        card.dispatchEvent(new DragEvent('dragover', { dataTransfer: data, bubbles: true, cancelable: true }));
        const highlighted = card.classList.contains('dragging');
        card.dispatchEvent(new DragEvent('drop', { dataTransfer: data, bubbles: true, cancelable: true }));
        return highlighted;
    }, names);
    await drop(['a.txt']);
    await expectStatus('Выберите устройство-получатель!', RED);
    assert.equal(mock.postsTo('/ui/send-media').length, 0);

    await page.locator('#target-peer').selectOption(FP_B);
    mock.replies['/ui/send-media'] = { status: 200, body: '', delay: 300 };
    assert.equal(await drop(['первый.txt', 'второй.txt', 'третий.txt']), true, 'the card shows where to drop');
    await until(() => mock.postsTo('/ui/send-media').length === 3, { timeout: 10_000, what: 'three deliveries' });
    // small files go several at once, so their requests may arrive in any order: each carries its own body
    const sent = mock.postsTo('/ui/send-media');
    const names = sent.map((p) => decodeURIComponent(p.headers['x-filename']));
    assert.deepEqual([...names].sort(), ['второй.txt', 'первый.txt', 'третий.txt']);
    for (const [i, name] of names.entries()) assert.equal(sent[i].body.toString(), `${name} body`, name);
    // each delivery names its own upload id, by which the page can cancel it
    assert.equal(new Set(sent.map((p) => p.headers['x-upload-id'])).size, 3);
    await until(async () => (await page.locator('#queue-list .queue-item.done').count()) === 3, { what: 'all done' });
    assert.equal(await page.locator('#send-card').evaluate((n) => n.classList.contains('dragging')), false);
});

test('clearing the texts asks once before anything is sent', async () => {
    await open();
    await page.locator('#btn-clear-ram').click();
    assert.equal(await shown(page, '#clear-confirm'), true);
    await page.locator('#clear-confirm-no').click();
    assert.equal(await shown(page, '#clear-confirm'), false);
    await sleep(200);
    assert.equal(mock.postsTo('/ui/clear-ram').length, 0, 'cancelled: nothing sent');
    await page.locator('#btn-clear-ram').click();
    assert.equal(mock.postsTo('/ui/clear-ram').length, 0, 'the first tap only asks');
    await page.locator('#clear-confirm-yes').click();
    await until(() => mock.postsTo('/ui/clear-ram').length === 1, { what: 'the clear request' });
    assert.equal(await shown(page, '#clear-confirm'), false);
});

test('a typed browser address is read as host and port', async () => {
    await open();
    const cases = [
        ['https://192.168.1.55:9000/', { ip: '192.168.1.55', port: 9000 }],
        ['https://192.168.1.55/', { ip: '192.168.1.55', port: 8443 }],
        ['HTTPS://10.0.0.7:8444/p2p/info?x=1', { ip: '10.0.0.7', port: 8444 }],
        ['192.168.1.55:abc', { ip: '192.168.1.55', port: 8443 }],
    ];
    for (const [typed, sent] of cases) {
        await page.locator('#manual-ip-input').fill(typed);
        await page.locator('#btn-find').click();
        await until(() => mock.postsTo('/ui/manual-peer').length > 0, { what: typed });
        assert.deepEqual(JSON.parse(mock.posts.pop().body), sent, typed);
        // the answer empties the field: the next address is typed only after it, or it would be wiped
        await expectStatus(`Узел ${sent.ip} подключен (оба устройства обменялись PIN-кодами)!`, GREEN);
    }
});

test('poll and clear show their message whatever the answer', async () => {
    await open();
    for (const status of [200, 500]) {
        mock.replies['/ui/ping'] = { status, body: 'x' };
        mock.replies['/ui/clear-ram'] = { status, body: 'x' };
        await page.locator('button:text-is("Опросить известных")').click();
        await expectStatus('Запущен опрос известных узлов', GREEN);
        await page.locator('button:text-is("Очистить ОЗУ")').click();
        await page.locator('#clear-confirm-yes').click();
        await expectStatus('Буфер текстовых сообщений в ОЗУ очищен', GREEN);
    }
    assert.equal(mock.postsTo('/ui/ping').length, 2);
    assert.equal(mock.postsTo('/ui/clear-ram').length, 2);
});
