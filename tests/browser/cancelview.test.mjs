// The receiver's page learns at once that the sender gave up, on two real nodes: A's page sends a large file
// to B through the slow link of run.sh and cancels it while it runs; B's page shows the transfer's end with
// the reason B's node stored within 5 s of the cancel, and never the running state for it again. Then a
// sender whose page is reloaded mid-delivery ends B's view the same way. Runs inside the namespace of run.sh.
import { test } from 'node:test';
import assert from 'node:assert/strict';
import { mkdirSync, rmSync, writeFileSync } from 'node:fs';
import { join } from 'node:path';
import { randomBytes } from 'node:crypto';
import {
    launchBrowser, sleep, until, BIN, OUTPUT, inOwnNamespace, startNode, stopNode, waitUp, nodeState,
    trustEachOther, openNodePages,
} from './helpers.mjs';

const MIB = 1024 * 1024;
const SENDER_ENDED = 'Отправитель отменил передачу или она у него не удалась; принятая часть сохранена для продолжения';
const RUNNING = 'Передача по TLS...';
// what the user was asked for: the end shows within this long of the sender's cancel
const SHOWN_WITHIN_MS = 5000;
// A reloaded page only cuts the upload: the sender still sends the chunks its window had read ahead, which
// over the slow link of run.sh takes a few seconds (some 3.5 s here) before it tells the receiver.
const RELOAD_SHOWN_WITHIN_MS = 10_000;

test('the receiver\'s page shows a sender\'s cancel and a sender\'s reload at once', { timeout: 120_000 }, async (t) => {
    if (!BIN) {
        t.skip('TESSALY_BIN is not set (tests/browser/run.sh sets it)');
        return;
    }
    if (process.env.TESSALY_P2P_THROTTLED !== '1') {
        // without the slow link the file arrives before anything can be cancelled
        t.skip('no traffic shaping in this namespace (see run.sh)');
        return;
    }
    assert.ok(inOwnNamespace(), 'refusing to start nodes in the machine\'s own network namespace');
    mkdirSync(OUTPUT, { recursive: true });
    const A = { name: 'A', p2p: 9443, ui: 9080 };
    const B = { name: 'B', p2p: 9444, ui: 9081 }; // run.sh slows traffic to 9444 down to about 2 MB/s
    let browser;
    const pageErrors = [];
    process.once('exit', () => [A, B].forEach((n) => n.proc?.kill('SIGKILL')));
    const name = `tessaly-cancelview-${process.pid}.bin`;
    let path;
    try {
        for (const node of [A, B]) startNode(node, 'cancelview');
        for (const node of [A, B]) {
            await waitUp(node);
            const s = await nodeState(node);
            node.fp = s.my_fingerprint;
            node.pin = s.my_pin;
        }
        // each trusts the other: A finds B by its address, and B knows A from that exchange
        await trustEachOther(A, B);
        // 40 MiB at 2 MB/s: some 20 s, far longer than the test lets it run
        path = join(A.dir, '..', name);
        writeFileSync(path, randomBytes(40 * MIB));

        browser = await launchBrowser();
        await openNodePages(browser, [A, B], pageErrors);
        await until(async () => !(await A.page.locator(`#target-peer option[value="${B.fp}"]`).evaluate((o) => o.disabled)),
            { timeout: 15_000, what: 'B offered as a recipient on A' });

        // B's block of the incoming transfer, as its user reads it (empty when there is none)
        const incoming = async () => {
            const blocks = await B.page.locator('#transfers-list > *')
                .evaluateAll((ns) => ns.filter((n) => n.isConnected).map((n) => n.innerText.replace(/\s+/g, ' ').trim()))
                .catch(() => []);
            return blocks.filter((b) => b.includes(name));
        };
        const running = (blocks) => blocks.some((b) => b.includes(RUNNING));

        // Sends the file from A's page and waits until B's page shows it under way with some bytes in.
        async function startDelivery() {
            await A.page.locator('#target-peer').selectOption(B.fp);
            await A.page.locator('#media-input').setInputFiles(path);
            await A.page.locator('#send-media-btn').click();
            let seen = [];
            await until(async () => {
                seen = await incoming();
                const fill = await B.page.locator('#transfers-list > *', { hasText: name }).locator('.progress-fill')
                    .evaluate((n) => parseFloat(n.style.width)).catch(() => 0);
                return running(seen) && fill > 0;
            }, { timeout: 30_000, interval: 50, what: () => `the delivery under way on B; seen ${JSON.stringify(seen)}` });
        }

        // Waits for B's page to show the end with the stored reason, within `limit` ms of `since`, then
        // watches it until its record is gone: never running again meanwhile. Returns how long it took.
        async function expectEndedOnB(since, limit, what) {
            let seen = [];
            await until(async () => {
                seen = await incoming();
                return seen.length === 1 && seen[0].includes(SENDER_ENDED);
            }, { timeout: Math.max(0, since + limit - Date.now()), interval: 20, what: () => `${what}: the end on B; seen ${JSON.stringify(seen)}` });
            const took = Date.now() - since;
            const block = B.page.locator('#transfers-list > *', { hasText: name });
            assert.match(await block.innerText(), /✕ Прервано на \d+%/);
            assert.match(await block.getAttribute('class'), /\btransfer-ended\b/);
            await B.page.screenshot({ path: join(OUTPUT, `cancelview-B-${what}.png`), fullPage: true });
            // the node's record says the same, and is not a finished one
            const record = (await nodeState(B)).transfers.find((x) => x.filename === name);
            if (record) {
                assert.equal(record.error, SENDER_ENDED);
                assert.equal(record.done, false);
            }
            // until the record goes (a few seconds later) and 2 s after, nothing shows it running again
            const end = Date.now() + 15_000;
            let goneAt = null;
            while (Date.now() < end && (goneAt === null || Date.now() < goneAt + 2000)) {
                const blocks = await incoming();
                assert.ok(!running(blocks), `${what}: B shows the transfer running again: ${JSON.stringify(blocks)}`);
                if (blocks.length === 0) goneAt ??= Date.now();
                else assert.equal(goneAt, null, `${what}: the transfer came back on B: ${JSON.stringify(blocks)}`);
                await sleep(50);
            }
            assert.notEqual(goneAt, null, `${what}: B's ended record was never taken away`);
            return took;
        }

        await t.test('a cancel on the sender\'s page shows on the receiver\'s page within 5 s', async (st) => {
            await startDelivery();
            const item = A.page.locator('#queue-list .queue-item', { hasText: name });
            const cancelled = Date.now();
            await item.getByRole('button', { name: 'Отменить' }).click();
            const took = await expectEndedOnB(cancelled, SHOWN_WITHIN_MS, 'cancel');
            st.diagnostic(`the cancel showed on B after ${took} ms`);
            await until(async () => (await item.getAttribute('class')).includes('cancelled'), { what: 'the item cancelled on A' });
        });

        await t.test('a sender\'s page reloaded mid-delivery ends the receiver\'s view as well', async (st) => {
            await startDelivery();
            const reloaded = Date.now();
            await A.page.reload();
            const took = await expectEndedOnB(reloaded, RELOAD_SHOWN_WITHIN_MS, 'reload');
            st.diagnostic(`the reload showed on B after ${took} ms`);
        });

        // the partial file is kept for a resume, and no finished file was made of it
        const s = await nodeState(B);
        assert.ok(!s.media.some((m) => m.filename.endsWith(name)), 'no finished file on B');
        assert.deepEqual(pageErrors, []);
        for (const node of [A, B]) assert.equal(node.proc.exitCode, null, `node ${node.name} is still running`);
    } finally {
        await browser?.close().catch(() => {});
        for (const node of [A, B]) {
            await stopNode(node);
            if (node.dir) rmSync(node.dir, { recursive: true, force: true });
        }
        if (path) rmSync(path, { force: true });
    }
});
