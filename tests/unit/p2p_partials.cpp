// The owner of partial files: the record as the authority over what a partial file holds (after a kill, a
// power loss, a file changed behind its back), the order of writes, flushes and record writes, and a sender
// ending its transfer (/p2p/media-abort).
#include <gtest/gtest.h>

#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <mutex>
#include <vector>

#include <nlohmann/json.hpp>

#include "p2p/handlers.hpp"
#include "p2p/partial_state.hpp"
#include "p2p/partials.hpp"
#include "support/p2p.hpp"

namespace tessaly::p2p {
namespace p2p_partials_test {
namespace {

namespace fs = std::filesystem;
using test::chunk;
using test::Headers;
using test::pattern;
using test::sha256_hex;

std::string read_file(const fs::path& path) {
    std::ifstream in(path, std::ios::binary);
    return {std::istreambuf_iterator<char>(in), {}};
}

void write_file(const fs::path& path, const std::string& bytes) {
    std::ofstream(path, std::ios::binary | std::ios::trunc) << bytes;
}

ResumableSha256 hash_of(std::string_view bytes) {
    ResumableSha256 hash;
    hash.update(bytes);
    return hash;
}

class P2pPartials : public test::ReceivingNode {
  protected:
    http::Response ask(const std::string& filename, std::uint64_t total) {
        return test::call(p2p_media_resume, *state,
                          test::make_request("POST", {{"X-Sender", "Alice"},
                                                      {"X-Filename", filename},
                                                      {"X-Total-Size", std::to_string(total)}}));
    }
    http::Response abort(Headers headers, std::string remote = "10.0.0.7") {
        return test::call(p2p_media_abort, *state,
                          test::make_request("POST", std::move(headers), {}, remote));
    }
};

// A partial file "doc.bin" of transfer "t" from Alice at 10.0.0.7, 3000 bytes in all, as a node left it.
struct Left {
    const char* what;
    std::string file;      // what the partial file holds
    std::uint64_t flushed; // what the record claims as flushed
    std::uint64_t acked;   // what it claims as acknowledged
    std::uint64_t offered; // what is offered afterwards (0: nothing)
    bool partial_kept;     // the partial file is still there afterwards
    bool record_kept;      // and its record
};

constexpr std::uint64_t left_total = 3000;
const std::string partial_path = "received_media/.part_t_doc.bin";
const std::string record_file = "received_media/.resume_t_doc.bin";

void leave(const Left& left) {
    const std::string data = pattern(left_total);
    fs::create_directories("received_media");
    write_file(partial_path, left.file);
    const PartialRecord record{"addr 10.0.0.7 Alice",
                               "t",
                               "doc.bin",
                               left_total,
                               left.flushed,
                               hash_of(std::string_view(data).substr(0, left.flushed)),
                               0,
                               left.acked,
                               hash_of(std::string_view(data).substr(0, left.acked))};
    ASSERT_TRUE(save_partial_record(record_file, record));
}

std::vector<Left> left_behind() {
    const std::string data = pattern(left_total);
    return {
        {"longer than its record (killed while a chunk was written)", data.substr(0, 2500), 2000, 2000, 2000,
         true, true},
        {"acknowledged bytes not yet flushed, really there (killed)", data.substr(0, 2500), 1000, 2000, 2000,
         true, true},
        {"acknowledged bytes that never reached the disk (power loss)",
         data.substr(0, 1000) + std::string(1500, '\0'), 1000, 2000, 1000, true, true},
        {"acknowledged bytes missing, nothing flushed", data.substr(0, 1500), 0, 2000, 0, false, false},
        {"shorter than what its record claims as flushed", data.substr(0, 500), 1000, 1000, 0, true, false},
        {"empty", "", 0, 0, 0, false, false},
        {"exactly as its record says", data.substr(0, 1200), 1200, 1200, 1200, true, true},
    };
}

void expect_settled(const Left& left) {
    const std::string data = pattern(left_total);
    EXPECT_EQ(fs::exists(partial_path), left.partial_kept) << left.what;
    EXPECT_EQ(fs::exists(record_file), left.record_kept) << left.what;
    if (left.offered > 0) {
        EXPECT_EQ(read_file(partial_path), data.substr(0, left.offered)) << left.what;
        const auto record = load_partial_record(record_file);
        ASSERT_TRUE(record.has_value()) << left.what;
        // what is offered is now flushed, and claimed as such
        EXPECT_EQ(record->bytes, left.offered) << left.what;
        EXPECT_EQ(record->acked, left.offered) << left.what;
    }
}

TEST_F(P2pPartials, TheQuestionSettlesAPartialFileAgainstItsRecordBeforeOfferingIt) {
    const std::string data = pattern(left_total);
    for (const auto& left : left_behind()) {
        leave(left);
        const auto answer = ask("doc.bin", left_total);
        ASSERT_EQ(answer.status, 200u) << left.what << ": " << answer.body;
        const auto document = nlohmann::json::parse(answer.body);
        if (left.offered == 0) {
            EXPECT_EQ(document, (nlohmann::json{{"found", false}})) << left.what;
        } else {
            EXPECT_EQ(document["bytes_held"], left.offered) << left.what;
            EXPECT_EQ(document["sha256"], sha256_hex(data.substr(0, left.offered))) << left.what;
        }
        expect_settled(left);
        fs::remove_all("received_media");
    }
}

TEST_F(P2pPartials, StartUpSettlesEveryPartialFileAndRemovesEmptyOnes) {
    for (const auto& left : left_behind()) {
        leave(left);
        EXPECT_EQ(remove_stale_partial_files(*state, test::test_now()), 0u) << left.what;
        expect_settled(left);
        fs::remove_all("received_media");
    }
}

// Without a restart or a question between: the next chunk at the record's count finds the longer file, cuts
// it back and goes on, and the file completes byte for byte.
TEST_F(P2pPartials, TheNextChunkCutsALongerFileBackToItsRecordAndContinues) {
    const std::string data = pattern(left_total);
    leave(left_behind()[1]); // acknowledged 2000, flushed 1000, 2500 on disk
    const auto answer = send(chunk("t", "doc.bin", 2000, left_total), data.substr(2000));
    ASSERT_EQ(answer.status, 200u) << answer.body;
    ASSERT_EQ(state->media().size(), 1u);
    EXPECT_EQ(read_file(state->media().front().saved_path), data);
    EXPECT_FALSE(fs::exists(partial_path));
    EXPECT_FALSE(fs::exists(record_file));
}

// A file layer that writes as the real one does and notes each call.
class RecordingLayer final : public ChunkFileLayer {
  public:
    enum class Kind { write, sync, record };
    struct Call {
        Kind kind;
        std::uint64_t end = 0;     // of a write: where it ended
        std::uint64_t flushed = 0; // of a record
        std::uint64_t acked = 0;   // of a record
    };
    int write_at(int fd, std::string_view data, std::uint64_t offset) override {
        note({Kind::write, offset + data.size()});
        return ChunkFileLayer::write_at(fd, data, offset);
    }
    // noted once done: what a record claims after it may count as flushed
    int data_sync(int fd) override {
        const int code = ChunkFileLayer::data_sync(fd);
        note({Kind::sync});
        return code;
    }
    bool write_record(const std::string& path, const PartialRecord& record) override {
        note({Kind::record, 0, record.bytes, record.acked});
        return ChunkFileLayer::write_record(path, record);
    }
    std::vector<Call> calls() {
        std::lock_guard lock(mutex_);
        return calls_;
    }

  private:
    void note(Call call) {
        std::lock_guard lock(mutex_);
        calls_.push_back(call);
    }
    std::mutex mutex_;
    std::vector<Call> calls_;
};

struct LayerInstalled {
    explicit LayerInstalled(ChunkFileLayer& layer) { set_chunk_file_layer_for_tests(&layer); }
    ~LayerInstalled() { set_chunk_file_layer_for_tests(nullptr); }
};

// Replays the calls against a disk that keeps only what was flushed: no record ever claims as flushed a
// byte that a power loss could take, and each record follows the bytes acknowledged so far.
void expect_durable_before_claimed(const std::vector<RecordingLayer::Call>& calls) {
    std::uint64_t written = 0, synced = 0;
    for (std::size_t i = 0; i < calls.size(); ++i) {
        const auto& call = calls[i];
        switch (call.kind) {
        case RecordingLayer::Kind::write:
            written = std::max(written, call.end);
            break;
        case RecordingLayer::Kind::sync:
            synced = written;
            break;
        case RecordingLayer::Kind::record:
            EXPECT_LE(call.flushed, synced) << "call " << i;
            EXPECT_EQ(call.acked, written) << "call " << i;
            break;
        }
    }
}

std::size_t syncs_in(const std::vector<RecordingLayer::Call>& calls) {
    return static_cast<std::size_t>(std::ranges::count_if(
        calls, [](const RecordingLayer::Call& call) { return call.kind == RecordingLayer::Kind::sync; }));
}

// The flush of a full batch runs beside the chunks (the answers do not wait for it); the records written
// after it has finished claim its point as flushed, none before; the complete file is flushed before it
// takes its name.
TEST_F(P2pPartials, DataAreFlushedInBatchesBeforeARecordClaimsThemAndBeforeTheFileCompletes) {
    constexpr std::uint64_t chunk_size = 512 * 1024;
    constexpr std::uint64_t total = flush_batch_bytes + 8 * chunk_size + 1000;
    const std::string data = pattern(total, 17);
    RecordingLayer layer;
    const LayerInstalled installed(layer);
    const auto send_chunks = [&](std::uint64_t from, std::uint64_t to) {
        for (std::uint64_t at = from; at < to; at += chunk_size) {
            const auto answer = send(chunk("big", "v.mp4", at, total), data.substr(at, chunk_size));
            ASSERT_EQ(answer.status, 200u) << at << ": " << answer.body;
        }
    };
    send_chunks(0, flush_batch_bytes - chunk_size);
    EXPECT_EQ(syncs_in(layer.calls()), 0u) << "no flush before a batch is full";
    send_chunks(flush_batch_bytes - chunk_size, flush_batch_bytes);
    // the batch's flush finishes on the pool while the node would take the next chunks
    auto& io = test::test_io();
    for (int i = 0; i < 1000 && syncs_in(layer.calls()) == 0; ++i) {
        io.restart();
        io.run_for(std::chrono::milliseconds(10));
    }
    ASSERT_EQ(syncs_in(layer.calls()), 1u);
    send_chunks(flush_batch_bytes, total);

    const auto calls = layer.calls();
    expect_durable_before_claimed(calls);
    std::size_t first_sync = 0;
    while (calls[first_sync].kind != RecordingLayer::Kind::sync)
        ++first_sync;
    // the next record claims the batch as flushed
    std::size_t next_record = first_sync + 1;
    while (next_record < calls.size() && calls[next_record].kind != RecordingLayer::Kind::record)
        ++next_record;
    ASSERT_LT(next_record, calls.size());
    EXPECT_EQ(calls[next_record].flushed, flush_batch_bytes);
    // one flush for the batch, one for the complete file, after its last write and before it takes its name
    EXPECT_EQ(syncs_in(calls), 2u);
    EXPECT_EQ(calls.back().kind, RecordingLayer::Kind::sync);
    ASSERT_EQ(state->media().size(), 1u);
    EXPECT_EQ(read_file(state->media().front().saved_path), data);
}

TEST_F(P2pPartials, TheSenderEndsItsTransferAndOnlyItsOwn) {
    const std::string data = pattern(300);
    RecordingLayer layer;
    const LayerInstalled installed(layer);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 0, 300), data.substr(0, 100)).status, 200u);
    ASSERT_TRUE(record("in_t1").has_value());

    struct Case {
        const char* what;
        Headers headers;
        const char* remote;
        unsigned status;
    };
    const Case refused[] = {
        {"no transfer id", {{"X-Sender", "Alice"}}, "10.0.0.7", 400},
        {"an empty transfer id", {{"X-Sender", "Alice"}, {"X-Transfer-Id", ""}}, "10.0.0.7", 400},
        {"another sender name", {{"X-Sender", "Bob"}, {"X-Transfer-Id", "t1"}}, "10.0.0.7", 404},
        {"another address", {{"X-Sender", "Alice"}, {"X-Transfer-Id", "t1"}}, "10.0.0.8", 404},
        {"no such transfer", {{"X-Sender", "Alice"}, {"X-Transfer-Id", "t2"}}, "10.0.0.7", 404},
    };
    for (const auto& c : refused) {
        EXPECT_EQ(abort(c.headers, c.remote).status, c.status) << c.what;
        EXPECT_FALSE(record("in_t1")->error.has_value()) << c.what;
    }

    const auto ended = abort({{"X-Sender", "Alice"}, {"X-Transfer-Id", "t1"}});
    EXPECT_EQ(ended.status, 204u);
    EXPECT_TRUE(ended.body.empty());
    const auto shown = record("in_t1");
    ASSERT_TRUE(shown.has_value());
    EXPECT_EQ(shown->error,
              std::optional<std::string>("Отправитель отменил передачу или она у него не удалась; "
                                         "принятая часть сохранена для продолжения"));
    EXPECT_FALSE(shown->done);
    EXPECT_EQ(shown->transferred_bytes, 100u);
    // once ended it is no longer there to end
    EXPECT_EQ(abort({{"X-Sender", "Alice"}, {"X-Transfer-Id", "t1"}}).status, 404u);

    // its bytes were flushed at the end, and the partial file stays for a resume that goes on from them
    expect_durable_before_claimed(layer.calls());
    const auto kept = load_partial_record("received_media/.resume_t1_doc.txt");
    ASSERT_TRUE(kept.has_value());
    EXPECT_EQ(kept->bytes, 100u);
    const auto offer = ask("doc.txt", 300);
    EXPECT_EQ(nlohmann::json::parse(offer.body)["bytes_held"], 100);
    ASSERT_EQ(send(chunk("t1", "doc.txt", 100, 300), data.substr(100)).status, 200u);
    ASSERT_EQ(state->media().size(), 1u);
    EXPECT_EQ(read_file(state->media().front().saved_path), data);
}

TEST_F(P2pPartials, InTheStrictModeOnlyATrustedCertificateMayEndATransfer) {
    auto strict = test::make_state(test::receiving_node("Гостиная", true));
    const auto answer = test::call(p2p_media_abort, *strict,
                                   test::make_request("POST", {{"X-Transfer-Id", "t1"}}, {}, "10.0.0.7"));
    EXPECT_EQ(answer.status, 403u);
}

// ---- The boot a record was written in ------------------------------------------------------------------

// Runs a test as if the system had booted with this id, and restores the real one after.
struct BootAs {
    explicit BootAs(std::string boot) { set_boot_for_tests(std::move(boot)); }
    ~BootAs() { set_boot_for_tests(std::nullopt); }
    BootAs(const BootAs&) = delete;
    BootAs& operator=(const BootAs&) = delete;
};

constexpr const char* written_boot = "5f0c8b2e-0d4e-4a57-9d1c-1b7a0e2f9c31";
constexpr const char* later_boot = "a41d6e90-7c2b-4f13-8e5a-2c9d3b6f7e08";

nlohmann::json record_document() {
    return nlohmann::json::parse(read_file(record_file), nullptr, false);
}

// A partial file "doc.bin" as a node of this version left it: no hash states, the boot it ran in.
void leave_in_boot(const std::string& file, std::uint64_t flushed, std::uint64_t acked, std::string boot) {
    fs::create_directories("received_media");
    write_file(partial_path, file);
    PartialRecord record{"addr 10.0.0.7 Alice", "t", "doc.bin", left_total, flushed};
    record.acked = acked;
    record.boot = std::move(boot);
    ASSERT_TRUE(save_partial_record(record_file, record));
}

TEST_F(P2pPartials, AcknowledgedBytesCountAfterAKillInTheSameBootAndOnlyFlushedOnesAfterANewBoot) {
    const std::string data = pattern(left_total);
    const std::string lost = data.substr(0, 1000) + std::string(1500, '\0'); // what a power loss leaves
    struct Case {
        const char* what;
        bool hashed;     // a record of the earlier version, with hash states
        const char* now; // the boot the node runs in ("": it cannot be read)
        std::string file;
        std::uint64_t flushed, acked;
        std::uint64_t offered; // 0: nothing
    };
    const Case cases[] = {
        {"same boot, acknowledged beyond flushed (a kill)", false, written_boot, data.substr(0, 2500), 1000,
         2000, 2000},
        {"same boot, all acknowledged bytes flushed", false, written_boot, data.substr(0, 2500), 2000, 2000,
         2000},
        {"same boot, the file shorter than acknowledged", false, written_boot, data.substr(0, 1500), 1000,
         2000, 1000},
        {"new boot, acknowledged bytes lost (a power loss)", false, later_boot, lost, 1000, 2000, 1000},
        {"new boot, acknowledged bytes there but not known to be", false, later_boot, data.substr(0, 2500),
         1000, 2000, 1000},
        {"new boot, all acknowledged bytes flushed", false, later_boot, data.substr(0, 2500), 2000, 2000,
         2000},
        {"new boot, nothing flushed", false, later_boot, data.substr(0, 2500), 0, 2000, 0},
        {"boot unreadable now: a record of a boot is not trusted past its flush", false, "",
         data.substr(0, 2500), 1000, 2000, 1000},
        {"earlier version, acknowledged bytes read back", true, written_boot, data.substr(0, 2500), 1000,
         2000, 2000},
        {"earlier version, acknowledged bytes lost", true, written_boot, lost, 1000, 2000, 1000},
        {"earlier version, all flushed", true, later_boot, data.substr(0, 2500), 2000, 2000, 2000},
        {"earlier version, boot unreadable: it stays hashed", true, "", data.substr(0, 2500), 1000, 2000,
         2000},
    };
    for (const auto& c : cases) {
        {
            const BootAs before(written_boot);
            if (c.hashed)
                leave(Left{c.what, c.file, c.flushed, c.acked, 0, true, true});
            else
                leave_in_boot(c.file, c.flushed, c.acked, written_boot);
        }
        const BootAs now(c.now);
        const auto answer = ask("doc.bin", left_total);
        ASSERT_EQ(answer.status, 200u) << c.what << ": " << answer.body;
        const auto document = nlohmann::json::parse(answer.body);
        if (c.offered == 0) {
            EXPECT_EQ(document, (nlohmann::json{{"found", false}})) << c.what;
            EXPECT_FALSE(fs::exists(partial_path)) << c.what;
            fs::remove_all("received_media");
            continue;
        }
        EXPECT_EQ(document["bytes_held"], c.offered) << c.what;
        EXPECT_EQ(document["sha256"], sha256_hex(data.substr(0, c.offered))) << c.what;
        EXPECT_EQ(read_file(partial_path), data.substr(0, c.offered)) << c.what;
        const auto record = load_partial_record(record_file);
        ASSERT_TRUE(record.has_value()) << c.what;
        EXPECT_EQ(record->bytes, c.offered) << c.what;
        EXPECT_EQ(record->acked, c.offered) << c.what;
        // Once its bytes are all flushed a record takes the boot it is in, and an earlier version, which
        // needs "sha256_state", passes it over; where the boot cannot be read a hashed record stays one.
        const auto stored = record_document();
        const bool boot_form = !(c.hashed && std::string(c.now).empty());
        EXPECT_EQ(stored.contains("sha256_state"), !boot_form) << c.what;
        EXPECT_EQ(stored.contains("boot"), boot_form) << c.what;
        if (boot_form && *c.now != '\0') EXPECT_EQ(stored["boot"], c.now) << c.what;
        fs::remove_all("received_media");
    }
}

TEST_F(P2pPartials, TheOfferDigestReadFromTheFileIsTheOneTheHashStatesGaveAndIsKeptForTheNextQuestion) {
    const BootAs boot(written_boot);
    const std::string data = pattern(left_total);
    fs::create_directories("received_media");
    write_file(partial_path, data.substr(0, 2500));
    // the earlier way: hash states carried along with the chunks
    PartialRecord hashed{"addr 10.0.0.7 Alice",        "t", "doc.bin", left_total, 2500,
                         hash_of(data.substr(0, 2500))};
    hashed.acked = 2500;
    hashed.acked_hash = hashed.hash;
    PartialRecord from_file{"addr 10.0.0.7 Alice", "t", "doc.bin", left_total, 2500};
    from_file.acked = 2500;
    from_file.boot = written_boot;
    EXPECT_EQ(offer_digest(partial_path, from_file, 2500), hashed.hash.hex_digest());
    // a kept state below the point is read on from, not from the start
    PartialRecord read_on = from_file;
    read_on.digest = hash_of(data.substr(0, 1000));
    const auto hashed_before = ResumableSha256::bytes_hashed_in_process();
    EXPECT_EQ(offer_digest(partial_path, read_on, 2500), hashed.hash.hex_digest());
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process() - hashed_before, 1500u);
    // a file that ends short has no digest of the bytes it lacks
    EXPECT_FALSE(offer_digest(partial_path, from_file, 2600).has_value());

    // the question reads the file once and its record keeps the state: the next question reads nothing
    from_file.digest.reset();
    ASSERT_TRUE(save_partial_record(record_file, from_file));
    const auto before_questions = ResumableSha256::bytes_hashed_in_process();
    for (int round = 0; round < 2; ++round) {
        const auto answer = nlohmann::json::parse(ask("doc.bin", left_total).body);
        EXPECT_EQ(answer["bytes_held"], 2500) << round;
        EXPECT_EQ(answer["sha256"], sha256_hex(data.substr(0, 2500))) << round;
        EXPECT_EQ(ResumableSha256::bytes_hashed_in_process() - before_questions, 2500u) << round;
    }
}

TEST_F(P2pPartials, ADeliveryThatCompletesHashesNothingAndOneThatStopsShortIsDigestedWhenAskedAbout) {
    const BootAs boot(written_boot);
    constexpr std::uint64_t total = 5 * 1000 + 321;
    const std::string data = pattern(total, 5);
    const auto hashed_before = ResumableSha256::bytes_hashed_in_process();
    for (std::uint64_t at = 0; at < total; at += 1000)
        ASSERT_EQ(send(chunk("whole", "w.bin", at, total), data.substr(at, 1000)).status, 200u) << at;
    ASSERT_EQ(state->media().size(), 1u);
    EXPECT_EQ(read_file(state->media().front().saved_path), data);
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process(), hashed_before);

    // Stopped after two chunks: the question digests what is held (its own transfer, between chunks),
    // and the delivery then goes on from there and completes with the right bytes.
    ASSERT_EQ(send(chunk("short", "s.bin", 0, total), data.substr(0, 1000)).status, 200u);
    ASSERT_EQ(send(chunk("short", "s.bin", 1000, total), data.substr(1000, 1000)).status, 200u);
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process(), hashed_before);
    const auto answer = nlohmann::json::parse(ask("s.bin", total).body);
    EXPECT_EQ(answer["bytes_held"], 2000);
    EXPECT_EQ(answer["sha256"], sha256_hex(data.substr(0, 2000)));
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process() - hashed_before, 2000u);
    ASSERT_EQ(send(chunk("short", "s.bin", 2000, total), data.substr(2000)).status, 200u);
    ASSERT_EQ(state->media().size(), 2u);
    EXPECT_EQ(read_file(state->media().front().saved_path), data);
}

TEST_F(P2pPartials, AChunkContinuingARecordOfTheEarlierVersionCarriesItOnWithoutHashing) {
    const BootAs boot(written_boot);
    const std::string data = pattern(left_total);
    leave(Left{"earlier version, all flushed", data.substr(0, 1200), 1200, 1200, 0, true, true});
    const auto hashed_before = ResumableSha256::bytes_hashed_in_process();
    ASSERT_EQ(send(chunk("t", "doc.bin", 1200, left_total), data.substr(1200, 800)).status, 200u);
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process(), hashed_before);
    const auto stored = record_document();
    EXPECT_FALSE(stored.contains("sha256_state"));
    EXPECT_EQ(stored["boot"], written_boot);
    EXPECT_EQ(stored["acked_bytes"], 2000);
    // its hash over the first 1200 bytes stays as the digest state: an offer reads on from there
    const auto record = load_partial_record(record_file);
    ASSERT_TRUE(record.has_value());
    ASSERT_TRUE(record->digest.has_value());
    EXPECT_EQ(record->digest->bytes_hashed(), 1200u);
    const auto answer = nlohmann::json::parse(ask("doc.bin", left_total).body);
    EXPECT_EQ(answer["bytes_held"], 2000);
    EXPECT_EQ(answer["sha256"], sha256_hex(data.substr(0, 2000)));
    EXPECT_EQ(ResumableSha256::bytes_hashed_in_process() - hashed_before, 800u);
}

} // namespace
} // namespace p2p_partials_test
} // namespace tessaly::p2p
