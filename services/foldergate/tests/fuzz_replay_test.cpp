// Replays the request fuzzer's corpus and findings in the normal build.
#include <gtest/gtest.h>

#include <filesystem>

#include "testkit/testkit.h"

// Hands each file stored in the two folders to the fuzzer's entry point inside the test process,
// so an input that crashes it fails this run.
extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

TEST(RequestFuzz, CorpusAndFindingsReplay) {
    std::filesystem::path base =
        std::filesystem::path(MERVANE_SOURCE_DIR) / "services/foldergate/fuzz";
    int replayed = 0;
    for (const char* folder : {"corpus", "findings"}) {
        // With an error code a missing folder gives no entries instead of throwing; the count at
        // the end catches a replay of nothing.
        std::error_code error;
        for (const auto& entry : std::filesystem::directory_iterator(base / folder, error)) {
            std::string bytes = mvtest::readFile(entry.path().string());
            LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
            ++replayed;
        }
    }
    EXPECT_GT(replayed, 5);
}

} // namespace
