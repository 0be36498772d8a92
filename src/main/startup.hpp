// Start-up: from the command line to a node serving both listeners. The order of the steps is part of the
// behaviour (what has already happened when a later step fails), so run_node reads top to bottom.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>

#include "guest/host.hpp"
#include "http/router.hpp"
#include "models/app_state.hpp"
#include "p2p/peer_clients.hpp"

namespace tessaly::node {

inline constexpr const char* media_folder_failure = "Не удалось создать папку received_media";
inline constexpr const char* tls_config_failure = "Ошибка конфигурации TLS";
inline constexpr const char* peer_address_failure = "Некорректный адрес P2P: {}:{}";
inline constexpr const char* peer_server_failure = "Ошибка P2P HTTPS-сервера";
inline constexpr const char* ui_port_failure = "Не удалось открыть порт локального UI";
inline constexpr const char* runtime_failure = "Failed building the Runtime";
inline constexpr const char* control_host = "127.0.0.1";
inline constexpr const char* secret_failure = "Не удалось прочитать секрет страницы управления";

// The ten banner lines, each ended by a line feed.
std::string banner(std::string_view device_name, std::string_view bind_address, std::uint16_t p2p_port,
                   std::string_view lan_address, std::string_view pin, std::uint16_t ui_port,
                   std::string_view secret);

// The route tables: the one place that names the paths.
std::shared_ptr<http::Router> peer_router(std::shared_ptr<models::AppState> state);
// Every request of the control listener needs the page's secret (ui/secret.hpp); with a guest host, it also
// serves the owner's side of the guest session. The handlers that talk to peers get the clients.
std::shared_ptr<http::Router> control_router(std::shared_ptr<models::AppState> state,
                                             p2p::PeerClients clients, std::uint16_t ui_port,
                                             std::string secret,
                                             std::shared_ptr<guest::Host> guest = nullptr);
// The guest listener's routes for one session: every path under "/g/{token}".
std::shared_ptr<http::Router> guest_router(std::shared_ptr<guest::Host> host, const std::string& token);

int run_node(int argc, char** argv);

} // namespace tessaly::node
