// Every committed fuzz input, the seed corpus and the named regressions of
// each target (fuzz/corpus/<target>/, fuzz/regressions/<target>/), run once
// more through the same target code in the normal test build. Each input is
// a test of its own, so each runs in a fresh process, as the door does.
#include <gtest/gtest.h>

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <string>
#include <vector>

#include "fuzz/targets.h"

namespace {

namespace fs = std::filesystem;

struct Input {
    const fuzz::Target* target;
    std::string path;
    std::string test_name;
};

const fs::path FUZZ_DIR = fs::path(__FILE__).parent_path().parent_path().parent_path() / "fuzz";

std::string test_name(const std::string& target, const std::string& kind, const std::string& file) {
    std::string n = target + "_" + kind + "_" + file;
    for (char& c : n)
        if (!((c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9'))) c = '_';
    return n;
}

std::vector<Input> committed_inputs() {
    std::vector<Input> inputs;
    for (const fuzz::Target& t : fuzz::TARGETS) {
        for (const char* kind : {"corpus", "regressions"}) {
            std::error_code ec;
            std::vector<fs::path> files;
            for (const auto& e : fs::directory_iterator(FUZZ_DIR / kind / t.name, ec))
                if (e.is_regular_file() && e.path().filename().string()[0] != '.') files.push_back(e.path());
            std::sort(files.begin(), files.end());
            for (const fs::path& p : files)
                inputs.push_back({&t, p.string(), test_name(t.name, kind, p.filename().string())});
        }
    }
    return inputs;
}

class FuzzInput : public testing::TestWithParam<Input> {};

TEST_P(FuzzInput, KeepsTheDoorsRules) {
    std::ifstream in(GetParam().path, std::ios::binary);
    ASSERT_TRUE(in) << GetParam().path;
    std::ostringstream s;
    s << in.rdbuf();
    const std::string data = s.str();
    EXPECT_EQ(GetParam().target->run(reinterpret_cast<const uint8_t*>(data.data()), data.size()), "")
        << GetParam().path;
}

INSTANTIATE_TEST_SUITE_P(Committed, FuzzInput, testing::ValuesIn(committed_inputs()),
                         [](const testing::TestParamInfo<Input>& i) { return i.param.test_name; });

TEST(FuzzInputs, EveryTargetHasASeedCorpus) {
    for (const fuzz::Target& t : fuzz::TARGETS) {
        std::error_code ec;
        EXPECT_TRUE(fs::is_directory(FUZZ_DIR / "corpus" / t.name, ec)) << t.name;
        EXPECT_FALSE(fs::is_empty(FUZZ_DIR / "corpus" / t.name, ec)) << t.name;
    }
}

}  // namespace
