// A chunk record as a phone may send it, fed to an upload engine that holds one upload of each
// kind: never crash, never accept bytes out of order or past the announced size.
#include <cstddef>
#include <cstdint>
#include <cstdlib>

#include "host/src/files/files.h"

namespace {

using namespace lumenvale;
using namespace lumenvale::host;

// A store that only counts what reaches it.
class CountingStore final : public DownloadStore {
  public:
    std::expected<std::unique_ptr<OpenDownload>, std::string> open(std::string_view,
                                                                   std::uint64_t) override {
        class Counted final : public OpenDownload {
          public:
            explicit Counted(std::uint64_t& written) : written_(written) {}
            std::expected<void, std::string> write(base::ByteView bytes) override {
                written_ += bytes.size();
                return {};
            }
            std::expected<std::string, std::string> keep() override { return "kept"; }

          private:
            std::uint64_t& written_;
        };
        return std::make_unique<Counted>(written);
    }
    std::uint64_t written = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
    const base::ByteView payload(data, size);
    const auto chunk = read_file_chunk(payload);
    if (chunk && (chunk->data.empty() || chunk->data.size() > chunk_data_limit_bytes)) std::abort();
    if (!chunk && size >= chunk_min_bytes && size <= chunk_max_bytes) std::abort();

    static base::ManualClock clock;
    static auto shelf = start_file_shelf(clock, std::chrono::hours(24));
    auto store = std::make_shared<CountingStore>();
    DeviceKey device{};
    FileWorker worker(store, device, shelf);
    // Ids whose first bytes the input can name: all zero, and the input's own first 16 bytes.
    const std::string zero(32, '0');
    worker.start_upload(zero, "own", 1000);
    if (chunk) worker.offer_upload(transfer_id_text(chunk->id), "offered", 1000);
    for (int i = 0; i < 3; ++i) worker.receive_upload_chunk(payload);
    if (store->written > 2000) std::abort();
    return 0;
}
