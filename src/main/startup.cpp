#include "main/startup.hpp"

#include <openssl/ssl.h>
#include <sys/resource.h>
#include <sys/socket.h>
#include <unistd.h>

#include <csignal>
#include <cstdio>
#include <filesystem>
#include <iostream>
#include <optional>
#include <thread>
#include <vector>

#include <boost/asio/co_spawn.hpp>
#include <boost/asio/ip/tcp.hpp>
#include <boost/asio/signal_set.hpp>

#include "http/accept.hpp"
#include "http/server.hpp"
#include "main/allocator.hpp"
#include "main/command_line.hpp"
#include "main/discovery.hpp"
#include "models/detached.hpp"
#include "models/input.hpp"
#include "p2p/handlers.hpp"
#include "p2p/partials.hpp"
#include "p2p/polling.hpp"
#include "tls/https_client.hpp"
#include "tls/identity.hpp"
#include "ui/secret.hpp"
#include "util/blocking.hpp"
#include "util/text.hpp"

namespace tessaly::node {

namespace asio = boost::asio;
using tcp = asio::ip::tcp;

namespace {

constexpr std::size_t banner_rule_width = 62;
constexpr int fatal_exit_status = 1;
constexpr const char* start_log = "Узел '{}' запущен на {}:{} (PIN: {})";
constexpr const char* trust_unreadable_log =
    "Файл заверенных устройств {} не читается ({}): устройства придётся заверить заново после сравнения PIN";
constexpr const char* trust_damaged_log = "Файл заверенных устройств {} повреждён ({}): список заверенных "
                                          "начат пустым, прежний файл сохранён как {}; "
                                          "заверьте устройства заново после сравнения PIN";
constexpr const char* identity_replaced_log = "Файл идентичности {} повреждён ({}): создана новая "
                                              "идентичность с новым PIN, прежний файл сохранён как {}";
constexpr const char* identity_unusable_log =
    "Файл идентичности {} не читается ({}): создана новая идентичность с новым PIN";
constexpr const char* stopping_log = "Получен сигнал {}: узел останавливается";
constexpr const char* stopped_log = "Узел остановлен";
constexpr const char* trust_unsaved_log = "Файл заверенных устройств {} не записан при остановке: {}";
constexpr const char* index_damaged_log =
    "Индекс принятых файлов {} повреждён или не читается ({}): файлы показаны без отправителя";
constexpr const char* index_unwritable_log = "Не удалось записать индекс принятых файлов {}: {}";

// A fatal start-up failure: the message, ": " and the cause, on standard error. _exit, because worker
// threads may already run and must not see static objects being destroyed under them.
[[noreturn]] void fail(std::string_view message, std::optional<std::string_view> cause) {
    std::string line(message);
    if (cause) line += std::string(": ") + std::string(*cause);
    line += '\n';
    std::fwrite(line.data(), 1, line.size(), stderr);
    std::fflush(stderr);
    std::fflush(stdout);
    ::_exit(fatal_exit_status);
}

// A LAN-facing server holds many connections at once; the usual soft limit of 1024 descriptors would be
// reached long before the listener's own connection cap.
void raise_descriptor_limit() {
    rlimit limit{};
    if (::getrlimit(RLIMIT_NOFILE, &limit) == 0 && limit.rlim_cur < limit.rlim_max) {
        limit.rlim_cur = limit.rlim_max;
        ::setrlimit(RLIMIT_NOFILE, &limit);
    }
}

void print_stdout(std::string_view text) {
    std::fwrite(text.data(), 1, text.size(), stdout);
    std::fflush(stdout);
}

// The peer listener's socket address: the bind address is an IPv4 literal, or an IPv6 literal in brackets.
std::optional<tcp::endpoint> peer_socket_address(std::string_view bind_address, std::uint16_t port) {
    if (bind_address.starts_with('[') && bind_address.ends_with(']')) {
        boost::system::error_code error;
        auto address = asio::ip::make_address_v6(bind_address.substr(1, bind_address.size() - 2), error);
        if (error) return std::nullopt;
        return tcp::endpoint(address, port);
    }
    auto octets = models::parse_ipv4(bind_address);
    if (!octets) return std::nullopt;
    return tcp::endpoint(asio::ip::make_address_v4(*octets), port);
}

// The peer server runs as a task of its own on a listener that start-up has bound: a server that breaks for
// good later is reported and the rest of the node keeps running.
asio::awaitable<void> run_peer_server(tcp::acceptor acceptor, std::shared_ptr<asio::ssl::context> tls,
                                      std::shared_ptr<const http::Router> router, http::Workers& workers,
                                      http::ServerLimits limits) {
    std::string failure = co_await http::serve_tls(std::move(acceptor), std::move(tls), std::move(router),
                                                   workers, std::move(limits));
    std::cerr << peer_server_failure << ": " << failure << std::endl;
}

// SIGINT or SIGTERM: the workers stop where they are (no handler runs any more), the listeners stop taking
// connections, the file work already handed to the blocking pool finishes (a partial file's record is never
// left half-written), the trust file is written from the table as it is, and the node exits with 0. The
// received index needs nothing: each received file is recorded when it completes. A second signal while
// this runs ends the node at once (the default action is back).
[[noreturn]] void stop_cleanly(http::Workers& workers, const std::vector<int>& listeners,
                               models::AppState& state, const models::PeerTable& peers) {
    for (const int listener : listeners)
        ::shutdown(listener, SHUT_RDWR);
    workers.join();
    util::blocking_pool().join();
    if (state.saved) {
        if (auto saved = state.saved->save_trust(peers); !saved)
            state.add_log(util::fill(trust_unsaved_log, state.saved->trust_path, saved.error()));
    }
    state.add_log(stopped_log);
    std::fflush(stdout);
    std::fflush(stderr);
    // As after a kill, the process drops what it holds in memory; its threads are stopped, but coroutine
    // frames still reference each other, so no destructor runs over them.
    ::_exit(0);
}

// The trusted peers of the last run, listed as trusted and offline until they are heard from. A damaged
// file never stops the node: it is moved aside and the list starts empty.
std::vector<std::string> load_trusted_peers(const std::string& path, const std::string& own_fingerprint,
                                            models::PeerTable& peers) {
    std::vector<std::string> problems;
    auto text = models::read_file_if_any(path);
    if (!text) {
        problems.push_back(util::fill(trust_unreadable_log, path, text.error()));
        return problems;
    }
    if (!*text) return problems;
    auto trusted = models::decode_trust_file(**text);
    if (!trusted) {
        const std::string aside = path + ".damaged";
        std::rename(path.c_str(), aside.c_str());
        problems.push_back(util::fill(trust_damaged_log, path, trusted.error(), aside));
        return problems;
    }
    for (auto& entry : *trusted) {
        if (entry.fingerprint == own_fingerprint || entry.ips.empty()) continue;
        models::PeerDevice peer;
        peer.id = entry.fingerprint;
        peer.fingerprint = entry.fingerprint;
        peer.pin_code = models::pin_of(entry.fingerprint);
        peer.name = std::move(entry.name);
        peer.ips = std::move(entry.ips);
        peer.port = entry.port;
        peer.presents_certificate = entry.certificate;
        peer.proven_ips = entry.proven_ips;
        peer.relayed_ips = std::move(entry.relayed_ips);
        peer.verified = true;
        peer.online = false;
        peers.restore(std::move(peer));
    }
    return problems;
}

// The index of received files, snapshot and journal; a damaged snapshot is reported and the list is built
// from the folder and the journal alone.
models::ReceivedIndex load_received_index(const std::string& media_folder,
                                          std::vector<std::string>& problems) {
    const std::string path = models::received_index_path(media_folder);
    auto read = models::read_received_index(path, models::received_journal_path(media_folder));
    if (read.damage) problems.push_back(util::fill(index_damaged_log, path, *read.damage));
    return std::move(read.index);
}

} // namespace

std::string banner(std::string_view device_name, std::string_view bind_address, std::uint16_t p2p_port,
                   std::string_view lan_address, std::string_view pin, std::uint16_t ui_port,
                   std::string_view secret) {
    const std::string heavy(banner_rule_width, '=');
    const std::string light(banner_rule_width, '-');
    std::string out;
    out += heavy + "\n";
    out += util::fill(" Устройство:                   {}\n", device_name);
    out += util::fill(" P2P сокет (HTTPS):            https://{}:{}\n", bind_address, p2p_port);
    out += util::fill(" Сетевой IP в локальной сети:  {}\n", lan_address);
    out += util::fill(" ПОСТОЯННЫЙ PIN УСТРОЙСТВА:    [ {} ]\n", pin);
    out += util::fill(" Файл постоянной идентичности: .identity_{}.json\n", p2p_port);
    out += util::fill(" Папка для медиа на диске:     ./{}/\n", p2p::media_folder);
    out += light + "\n";
    // The one place the page's secret is shown: the user needs the whole address once per browser.
    out += util::fill(" ОТКРОЙТЕ ИНТЕРФЕЙС В БРАУЗЕРЕ: {}\n", ui::page_address(ui_port, secret));
    out += heavy + "\n";
    return out;
}

int run_node(int argc, char** argv) {
    // A write to a closed socket or pipe must come back as an error value, not end the node.
    std::signal(SIGPIPE, SIG_IGN);
    raise_descriptor_limit();

    std::unique_ptr<http::Workers> workers;
    try {
        // One more thread, apart from the connections', for discovery (see below).
        workers = std::make_unique<http::Workers>(std::max(1u, std::thread::hardware_concurrency()), 1);
    } catch (const std::exception& error) {
        fail(runtime_failure, error.what());
    }

    // 1. The TLS library, once for the process.
    OPENSSL_init_ssl(0, nullptr);

    // 2. Options and addresses.
    std::vector<std::string_view> args(argv + 1, argv + argc);
    const Settings settings = parse_command_line(args);
    const Addresses addresses = choose_addresses(settings, detect_lan_ip);

    // 3. The folder for received media.
    std::error_code folder_error;
    std::filesystem::create_directories(p2p::media_folder, folder_error);
    if (folder_error) fail(media_folder_failure, folder_error.message());

    // 4. The permanent identity.
    auto identity = tls::load_or_create_identity(addresses.lan_address, settings.p2p_port);
    if (!identity) fail(tls::identity_generation_failure, identity.error());

    // 4a. The control page's secret, beside the identity.
    auto secret = ui::load_or_create_secret(ui::secret_file_name(settings.p2p_port));
    if (!secret) fail(secret_failure, secret.error());

    // 5. The peer table, shared with the pinned client's certificate check, and both clients.
    auto peers = std::make_shared<models::PeerTable>();
    // Both present the identity as their client certificate, so that peers know who sends.
    const tls::ClientCertificate own{identity->cert_der, identity->key_der};
    auto pinned = tls::build_pinned_http_client(peers, own);
    if (!pinned) fail(tls::pinned_client_failure, pinned.error());
    // texts from every worker share the first worker's kept connections
    (*pinned)->pool_on(workers->first().get_executor());
    auto probe = tls::build_probe_http_client(own);
    if (!probe) fail(tls::probe_client_failure, probe.error());

    // 5a. What the last run kept: trusted peers, and the received files with their index.
    const std::string trust_path = models::trust_file_name(settings.p2p_port);
    auto problems = load_trusted_peers(trust_path, identity->fingerprint, *peers);
    auto index = load_received_index(std::string(p2p::media_folder), problems);
    auto received = models::list_received_files(std::string(p2p::media_folder), index);

    // 6. The one shared state. A node whose LAN address is a loopback one (no network, or nodes tried on
    // one machine) finds its peers on the loopback.
    const auto lan_octets = models::parse_ipv4(addresses.lan_address);
    const bool loopback_lan = lan_octets && (*lan_octets)[0] == 127;
    auto state =
        std::make_shared<models::AppState>(settings.device_name, addresses.lan_address, settings.p2p_port,
                                           identity->fingerprint, peers, settings.trusted_only, loopback_lan);
    const p2p::PeerClients clients{*pinned, *probe};
    state->saved = std::make_shared<models::SavedState>(trust_path, std::string(p2p::media_folder));
    // The journal of the last run goes into the snapshot once, here, instead of with every received file.
    if (auto folded = state->saved->fold_index(std::move(index)); !folded)
        problems.push_back(util::fill(index_unwritable_log, state->saved->index_path, folded.error()));
    state->restore_media(std::move(received));
    workers->run_in_background();

    // 7. The start line, and what could not be read of the last run.
    state->add_log(util::fill(start_log, settings.device_name, addresses.lan_address, settings.p2p_port,
                              state->my_pin()));
    if (const auto& replaced = identity->replaced)
        state->add_log(
            replaced->kept_as
                ? util::fill(identity_replaced_log, replaced->path, replaced->reason, *replaced->kept_as)
                : util::fill(identity_unusable_log, replaced->path, replaced->reason));
    for (auto& problem : problems)
        state->add_log(std::move(problem));

    // 8, 9. Discovery and polling.
    // A flood of beacons keeps the receiver's thread busy: a connection sharing that thread waited a turn
    // of beacons for each of its reads (a 20 MiB delivery 2-9 s instead of 0.2-0.8 s), so it has its own.
    start_udp_discovery(workers->apart().get_executor(), state);
    p2p::start_polling(workers->next().get_executor(), state, clients);
    p2p::start_partial_file_sweep(workers->next().get_executor(), state);
    std::vector<asio::any_io_executor> worker_threads;
    for (auto* context : workers->all())
        worker_threads.push_back(context->get_executor());
    start_allocator_give_back(workers->next().get_executor(), std::move(worker_threads));

    // 10. The peer listener's TLS.
    auto tls = http::make_server_tls_context(identity->cert_der, identity->key_der);
    if (!tls) fail(tls_config_failure, tls.error());

    // 11. The peer router and address.
    auto peer_routes = peer_router(state);
    auto peer_endpoint = peer_socket_address(addresses.bind_address, settings.p2p_port);
    if (!peer_endpoint)
        fail(util::fill(peer_address_failure, addresses.bind_address, settings.p2p_port), std::nullopt);

    // 12. The peer server, not waited for. A client presenting a trusted peer's certificate may open more
    // HTTP/2 streams at once than a stranger.
    http::ServerLimits peer_limits;
    peer_limits.trusted_client = [peers](const std::string& fingerprint) {
        const auto peer = peers->find(fingerprint);
        return peer && peer->verified;
    };
    // The listener is bound here, so that a port that cannot be had ends the node with a clear message.
    auto& peer_context = workers->next();
    auto peer_listener = http::listen_on(peer_context, *peer_endpoint);
    if (!peer_listener) fail(peer_server_failure, peer_listener.error());
    std::vector<int> listeners{peer_listener->native_handle()};
    asio::co_spawn(
        peer_context,
        run_peer_server(std::move(*peer_listener), *tls, peer_routes, *workers, std::move(peer_limits)),
        models::log_escaped("сервер устройств", state));

    // 13. The guest listener, bound only while a guest session is open, and the control router and address.
    auto guest_host = std::make_shared<guest::Host>(state, *workers, addresses.lan_address,
                                                    settings.guest_port, guest_router);
    auto control_routes = control_router(state, clients, settings.ui_port, *secret, guest_host);
    const tcp::endpoint control_endpoint(asio::ip::make_address_v4(control_host), settings.ui_port);

    // 14. The banner.
    print_stdout(banner(settings.device_name, addresses.bind_address, settings.p2p_port,
                        addresses.lan_address, state->my_pin(), settings.ui_port, *secret));

    // 15. The control listener.
    auto control = http::listen_on(workers->first(), control_endpoint);
    if (!control) fail(ui_port_failure, control.error());

    listeners.push_back(control->native_handle());

    // 16. Serve it until SIGINT or SIGTERM.
    asio::signal_set stop_signals(workers->first(), SIGINT, SIGTERM);
    stop_signals.async_wait([&](const boost::system::error_code& error, int number) {
        if (error) return;
        stop_signals.clear();
        state->add_log(util::fill(stopping_log, number == SIGINT ? "SIGINT" : "SIGTERM"));
        workers->stop();
    });
    asio::co_spawn(workers->first(), http::serve_plain(std::move(*control), control_routes, *workers),
                   models::log_escaped("сервер страницы управления", state));
    workers->run_first();
    stop_cleanly(*workers, listeners, *state, *peers);
    return 0;
}

} // namespace tessaly::node
