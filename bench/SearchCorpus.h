#pragma once
// The realistic history that search_bench and web_bench measure on: segment
// rows with placeholder files, ~150 words of OCR-like text per frame drawn
// from a Zipf vocabulary of 50 000 words with typical recognition
// confusions, 30 applications, addresses for the browsers, timestamps over
// a year in sessions of a few minutes. Generated once (in a child process,
// so the measuring process's memory stays its own) and kept in a folder for
// later runs.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <set>
#include <string>
#include <vector>

namespace kavio::bench {

class SearchCorpus {
public:
    struct Meta {
        int64_t frames = 0;
        int64_t chunks = 0;
        int64_t firstTimestamp = 0, lastTimestamp = 0;
        std::vector<int64_t> documentFrequency;  // per vocabulary rank
    };

    // The history of `frames` frames kept in `dir` (empty:
    // /tmp/kavio-search-corpus-N), generated first when it is missing or of
    // another version. Says why and exits with status 1 when generation fails.
    static SearchCorpus openOrGenerate(int64_t frames, std::filesystem::path dir);
    ~SearchCorpus();
    SearchCorpus(SearchCorpus&&) noexcept;

    const std::filesystem::path& directory() const { return dir_; }
    const Meta& meta() const { return meta_; }

    // A word of four letters or more that about `share` of the frames hold
    // (as recognised, confusions aside), not one of `used`; added to it.
    std::string wordNear(double share, std::set<std::string>& used) const;
    // Percent of the frames holding the exact word.
    double sharePercent(const std::string& word) const;

    // The words the frames are drawn from, ranked by frequency.
    class Vocabulary;

private:
    SearchCorpus(std::filesystem::path dir, Meta meta);

    std::filesystem::path dir_;
    Meta meta_;
    std::unique_ptr<Vocabulary> vocabulary_;
};

}  // namespace kavio::bench
