"use strict";
// The guest's page: everything goes to paths under this page's own address, which carries the session's key.
(function () {
    const base = location.pathname.endsWith("/") ? location.pathname : location.pathname + "/";
    const pollPeriod = 1500;
    const statusText = {
        waiting: "Ждёт ответа владельца…",
        accepted: "Принято, отправка…",
        uploading: "Отправка…",
        done: "Доставлено",
        declined: "Владелец отклонил",
        failed: "Не доставлено",
    };
    const picked = new Map(); // offer id -> File, until its upload has begun
    const uploading = new Map(); // offer id -> bytes sent, as this page knows them
    let closed = false;

    const $ = (id) => document.getElementById(id);

    function megabytes(bytes) {
        const value = bytes / (1024 * 1024);
        return (value < 10 ? value.toFixed(1) : value.toFixed(0)).replace(".", ",");
    }

    function say(text, failed) {
        const line = $("status");
        line.textContent = text;
        line.className = failed ? "failed" : "";
    }

    async function answerText(response) {
        try {
            return await response.text();
        } catch (error) {
            return "";
        }
    }

    async function postJson(path, document) {
        return fetch(base + path, {
            method: "POST",
            headers: { "Content-Type": "application/json" },
            body: JSON.stringify(document),
            cache: "no-store",
        });
    }

    function showClosed() {
        closed = true;
        $("closed").hidden = false;
        $("send-files").disabled = true;
        $("send-text").disabled = true;
        $("expires").textContent = "";
    }

    function renderFiles(files) {
        const list = $("files");
        list.replaceChildren();
        if (files.length === 0) {
            const empty = document.createElement("li");
            empty.className = "muted";
            empty.textContent = "Владелец пока ничего не добавил.";
            list.append(empty);
            return;
        }
        for (const file of files) {
            const item = document.createElement("li");
            const name = document.createElement("div");
            name.textContent = file.name + " (" + megabytes(file.size) + " МБ)";
            const link = document.createElement("a");
            link.className = "download";
            link.href = base + "file/" + encodeURIComponent(file.id);
            link.setAttribute("download", file.name);
            link.textContent = "Скачать";
            item.append(name, link);
            list.append(item);
        }
    }

    function renderOffers(offers) {
        const list = $("offers");
        list.replaceChildren();
        for (const offer of offers.slice().reverse()) {
            const item = document.createElement("li");
            item.dataset.offer = offer.id;
            item.dataset.status = offer.status;
            const title = document.createElement("div");
            title.textContent = offer.kind === "file"
                ? "'" + offer.name + "' (" + megabytes(offer.size) + " МБ)"
                : "Текст (" + offer.size + " байт)";
            const state = document.createElement("div");
            state.className = offer.status === "failed" || offer.status === "declined" ? "failed"
                : offer.status === "done" ? "done" : "muted";
            state.textContent = statusText[offer.status] + (offer.error ? ": " + offer.error : "");
            item.append(title, state);
            if (offer.status === "uploading" || uploading.has(offer.id)) {
                const sent = Math.max(offer.received, uploading.get(offer.id) || 0);
                const bar = document.createElement("progress");
                bar.max = Math.max(offer.size, 1);
                bar.value = Math.min(sent, offer.size);
                item.append(bar);
            }
            list.append(item);
        }
    }

    function upload(id, file) {
        picked.delete(id);
        uploading.set(id, 0);
        const request = new XMLHttpRequest();
        request.open("POST", base + "upload/" + encodeURIComponent(id));
        request.setRequestHeader("Content-Type", "application/octet-stream");
        request.upload.onprogress = (event) => uploading.set(id, event.loaded);
        request.onload = () => {
            uploading.delete(id);
            if (request.status !== 200) say("Файл '" + file.name + "' не доставлен: " + request.responseText, true);
            poll();
        };
        request.onerror = () => {
            uploading.delete(id);
            say("Связь прервалась при отправке '" + file.name + "'", true);
            poll();
        };
        request.send(file);
    }

    async function poll() {
        if (closed) return;
        let response;
        try {
            response = await fetch(base + "state", { cache: "no-store" });
        } catch (error) {
            say("Нет связи с устройством владельца", true);
            return;
        }
        if (response.status === 404) return showClosed();
        if (!response.ok) return say("Устройство владельца ответило " + response.status, true);
        const view = await response.json();
        $("expires").textContent = "Доступ закроется через " + Math.max(1, Math.ceil(view.expires_in / 60)) + " мин.";
        renderFiles(view.files);
        renderOffers(view.offers);
        for (const offer of view.offers) {
            const file = picked.get(offer.id);
            if (!file) continue;
            if (offer.status === "accepted") upload(offer.id, file);
            else if (offer.status !== "waiting") picked.delete(offer.id);
        }
    }

    async function sendFiles() {
        const input = $("file-input");
        const files = Array.from(input.files);
        if (files.length === 0) return say("Выберите файлы", true);
        for (const file of files) {
            const response = await postJson("offer", { name: file.name, size: file.size });
            if (response.status === 404) return showClosed();
            if (!response.ok) return say("'" + file.name + "': " + await answerText(response), true);
            const offer = await response.json();
            picked.set(offer.id, file);
        }
        input.value = "";
        say("Предложено владельцу: " + files.length);
        poll();
    }

    async function sendText() {
        const input = $("text-input");
        if (input.value.length === 0) return say("Введите текст", true);
        const response = await postJson("text", { text: input.value });
        if (response.status === 404) return showClosed();
        if (!response.ok) return say(await answerText(response), true);
        input.value = "";
        say("Текст предложен владельцу");
        poll();
    }

    $("send-files").addEventListener("click", sendFiles);
    $("send-text").addEventListener("click", sendText);
    poll();
    setInterval(poll, pollPeriod);
})();
