// The names of the peer protocol as they travel: every path and header name both sides use, in one place,
// so that the sender, the receiver and the route table cannot drift apart.
#pragma once

#include <cstdint>

namespace tessaly::p2p {

inline constexpr std::uint16_t default_peer_port = 8443;

// Paths of the peer listener.
inline constexpr const char* info_path = "/p2p/info";
inline constexpr const char* text_path = "/p2p/text";
inline constexpr const char* media_path = "/p2p/media";
inline constexpr const char* media_resume_path = "/p2p/media-resume";
// A sender ends a transfer it will not finish (cancelled or failed): X-Transfer-Id, empty body, 204. A node
// that answers it otherwise (404: it speaks only the original protocol) is simply not told.
inline constexpr const char* media_abort_path = "/p2p/media-abort";
// A node that scanned this node's pairing code presents the code's one-time secret with its client
// certificate ({"secret": "32 hex digits"}); a node of the original protocol answers 404.
inline constexpr const char* pair_path = "/p2p/pair";

// Who asks: sent with the identity request, and read by /p2p/info.
inline constexpr const char* node_fingerprint_header = "X-Node-Fp";
inline constexpr const char* node_name_header = "X-Node-Name"; // percent-encoded
inline constexpr const char* node_ip_header = "X-Node-Ip";
inline constexpr const char* node_port_header = "X-Node-Port";

// A chunk of a file, the question about a partial file and the abort.
inline constexpr const char* sender_header = "X-Sender";     // the sender's device name, percent-encoded
inline constexpr const char* filename_header = "X-Filename"; // the file's name, percent-encoded
inline constexpr const char* transfer_id_header = "X-Transfer-Id";
inline constexpr const char* offset_header = "X-Offset";
inline constexpr const char* total_size_header = "X-Total-Size";
inline constexpr const char* content_type_header = "Content-Type";
// A file of a folder the user sent: the folder it sits in, relative to the folder picked and including that
// folder's own name, its parts percent-encoded one by one and joined by "/"
// ("%D0%A4%D0%BE%D1%82%D0%BE/2026"). Sent with every chunk; a node that does not know it stores the file
// under its name alone.
inline constexpr const char* folder_path_header = "X-Folder-Path";
// On a node's answer to a chunk: it reads the requests of a kept connection one after another, in order, so
// the sender may have up to this many chunks written before the first of them is answered (HTTP/1.1
// pipelining). A node of the original protocol never sends it and is sent one chunk at a time.
inline constexpr const char* chunks_in_flight_header = "X-Chunks-In-Flight";

} // namespace tessaly::p2p
