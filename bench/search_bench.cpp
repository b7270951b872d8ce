// SearchService.search latency on a realistic history, side by side with the
// index's filtered statements run directly in SQLite for the same pattern.
//
//   search_bench [--frames N] [--cache DIR] [--runs R] [--generate-only]
//
// The history (default 100 000 frames) is generated once and kept under
// DIR (default /tmp/kavio-search-corpus-N) for later runs: segment rows with
// placeholder files, ~150 words of OCR-like text per frame drawn from a Zipf
// vocabulary of 50 000 words with typical recognition confusions, 30
// applications, addresses for the browsers, timestamps over a year in
// sessions of a few minutes. Generation runs in a child process, so the peak
// memory printed at the end is that of the searching process alone.
//
// Per query: median and 95th percentile of the raw page statement, the raw
// count statement and the whole SearchService.search (fuzzy, as shipped),
// interleaved run by run; the ratio service / (page + count); and
// countWithFilters on its own.
#include <sqlite3.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "kavio/common/Calendar.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/search/SearchService.h"
#include "kavio/storage/StorageManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/search/SearchIndex.h"
#include "kavio/stores/VideoChunkStore.h"

using namespace kavio;
namespace fs = std::filesystem;
using Steady = std::chrono::steady_clock;

namespace {

constexpr int kCorpusVersion = 2;
constexpr int kVocabulary = 50000;

double ms(Steady::duration d) { return std::chrono::duration<double, std::milli>(d).count(); }

// MARK: corpus

class Vocabulary {
public:
    explicit Vocabulary(std::mt19937_64& rng) {
        static const char* common[] = {
            "the", "of", "and", "to", "in", "is", "for", "on", "with", "that", "this", "you", "it", "be", "are",
            "as", "at", "by", "from", "or", "an", "not", "we", "your", "all", "can", "new", "more", "will", "one",
            "file", "edit", "view", "window", "help", "search", "settings", "open", "save", "close", "message",
            "inbox", "reply", "commit", "branch", "merge", "build", "test", "error", "warning", "function",
            "return", "const", "meeting", "calendar", "today", "tomorrow", "project", "report", "invoice", "total",
            "page", "home", "about", "contact", "login", "password", "account", "download", "upload", "share",
            "delete", "update", "release", "version", "install", "status", "pending", "done", "review", "team",
            "monday", "tuesday", "wednesday", "thursday", "friday", "january", "february", "march", "april",
            "document", "folder", "image", "video", "music", "terminal", "server", "client", "request",
            "response", "config", "default", "value", "string", "number", "list", "table", "column", "query",
            "select", "insert", "import", "export", "class", "struct", "public", "private", "static", "void",
            "true", "false", "null", "user", "admin", "group", "channel", "thread", "notification", "email",
            "subject", "sender", "attachment", "draft", "sent", "archive", "spam", "trash", "filter", "sort",
            "price", "order", "cart", "checkout", "shipping", "payment", "budget", "sales", "revenue", "quarter",
            "weather", "news", "article", "comment", "like", "follow", "profile", "photo", "story", "post"};
        std::set<std::string> seen;
        for (const char* w : common) {
            words_.push_back(w);
            seen.insert(w);
        }
        static const char* onsets[] = {"b", "c", "d", "f", "g", "h", "k", "l", "m", "n", "p", "r", "s", "t",
                                       "v", "w", "z", "br", "cl", "dr", "gr", "pl", "st", "tr", "sh", "ch", "th"};
        static const char* vowels[] = {"a", "e", "i", "o", "u", "ai", "ou", "ea", "io"};
        static const char* codas[] = {"", "", "", "n", "r", "l", "s", "m", "t", "nd", "rk", "ll"};
        std::uniform_int_distribution<int> syllables(2, 4);
        while (words_.size() < kVocabulary) {
            std::string w;
            int n = syllables(rng);
            for (int k = 0; k < n; ++k) {
                w += onsets[rng() % std::size(onsets)];
                w += vowels[rng() % std::size(vowels)];
                if (k == n - 1 || rng() % 3 == 0) w += codas[rng() % std::size(codas)];
            }
            if (seen.insert(w).second) words_.push_back(w);
        }
        double acc = 0;
        for (size_t r = 1; r <= words_.size(); ++r) cumulative_.push_back(acc += 1.0 / static_cast<double>(r));
    }

    size_t draw(std::mt19937_64& rng) const {
        std::uniform_real_distribution<double> u(0, cumulative_.back());
        return std::min<size_t>(std::lower_bound(cumulative_.begin(), cumulative_.end(), u(rng)) - cumulative_.begin(),
                                words_.size() - 1);
    }
    const std::string& operator[](size_t i) const { return words_[i]; }
    size_t size() const { return words_.size(); }

private:
    std::vector<std::string> words_;
    std::vector<double> cumulative_;
};

// One glyph misread the way recognition misreads it.
std::string confuse(const std::string& w, std::mt19937_64& rng) {
    static const std::pair<const char*, const char*> glyphs[] = {
        {"o", "0"}, {"l", "1"}, {"l", "I"}, {"i", "l"}, {"m", "rn"}, {"rn", "m"}, {"d", "cl"}, {"w", "vv"},
        {"s", "5"}, {"b", "8"}, {"g", "6"}, {"e", "c"}, {"a", "o"}, {"nn", "m"}, {"u", "ii"}, {"z", "2"}};
    std::vector<std::pair<size_t, int>> options;
    for (int g = 0; g < static_cast<int>(std::size(glyphs)); ++g)
        for (size_t at = w.find(glyphs[g].first); at != std::string::npos; at = w.find(glyphs[g].first, at + 1))
            options.push_back({at, g});
    if (options.empty()) return w;
    auto [at, g] = options[rng() % options.size()];
    std::string out = w;
    out.replace(at, std::strlen(glyphs[g].first), glyphs[g].second);
    return out;
}

struct App {
    const char* name;
    bool browser;
};
const App kApps[] = {{"Firefox", true}, {"Code", false}, {"Terminal", false}, {"Slack", false},
                     {"Google Chrome", true}, {"Thunderbird", false}, {"LibreOffice Writer", false},
                     {"Files", false}, {"Chromium", true}, {"Spotify", false}, {"Discord", false},
                     {"LibreOffice Calc", false}, {"Evince", false}, {"GIMP", false}, {"Inkscape", false},
                     {"Zoom", false}, {"Signal", false}, {"Telegram", false}, {"Obsidian", false},
                     {"KeePassXC Browser", false}, {"Calendar", false}, {"Settings", false}, {"Nautilus", false},
                     {"Blender", false}, {"Krita", false}, {"VLC", false}, {"Transmission", false},
                     {"Gedit", false}, {"Okular", false}, {"Kdenlive", false}};
const char* kDomains[] = {"github.com", "stackoverflow.com", "docs.python.org", "en.wikipedia.org", "news.ycombinator.com",
                          "mail.google.com", "calendar.google.com", "youtube.com", "reddit.com", "gitlab.com",
                          "developer.mozilla.org", "cppreference.com", "sqlite.org", "debian.org", "arxiv.org",
                          "bbc.co.uk", "theguardian.com", "amazon.com", "ebay.com", "booking.com", "maps.google.com",
                          "linkedin.com", "medium.com", "notion.so", "figma.com", "trello.com", "jira.atlassian.com",
                          "docs.rs", "crates.io", "pypi.org", "npmjs.com", "kernel.org", "lwn.net", "archlinux.org",
                          "ubuntu.com", "twitch.tv", "netflix.com", "spotify.com", "dropbox.com", "weather.com"};

struct Meta {
    int64_t frames = 0;
    int64_t chunks = 0;
    int64_t firstTimestamp = 0, lastTimestamp = 0;
    std::vector<int64_t> documentFrequency;  // per vocabulary rank
};

fs::path metaPath(const fs::path& dir) { return dir / "corpus-meta.txt"; }

bool readMeta(const fs::path& dir, int64_t frames, Meta& meta) {
    std::ifstream in(metaPath(dir));
    int version = 0;
    if (!(in >> version >> meta.frames >> meta.chunks >> meta.firstTimestamp >> meta.lastTimestamp)) return false;
    if (version != kCorpusVersion || meta.frames != frames) return false;
    meta.documentFrequency.assign(kVocabulary, 0);
    for (auto& df : meta.documentFrequency)
        if (!(in >> df)) return false;
    return fs::exists(dir / "kavio.db");
}

void generate(const fs::path& dir, int64_t total) {
    fs::remove_all(dir);
    fs::create_directories(dir);
    std::mt19937_64 rng(20250305);
    Vocabulary vocab(rng);
    DatabaseManager db(dir / "kavio.db");
    db.open();
    FrameStore frames(db);
    VideoChunkStore chunks(db);
    const fs::path root = dir / "Captures";

    std::vector<double> appWeights;
    for (size_t i = 0; i < std::size(kApps); ++i) appWeights.push_back(1.0 / std::pow(i + 1.0, 0.9));
    std::discrete_distribution<size_t> pickApp(appWeights.begin(), appWeights.end());
    std::uniform_real_distribution<double> unit(0, 1);

    Meta meta;
    meta.documentFrequency.assign(kVocabulary, 0);
    const Date first = dateFromLocal({2024, 3, 1, 0, 0, 0});
    const int64_t perDay = std::max<int64_t>(1, total / 365);
    std::vector<Frame> batch;
    std::vector<int> seenInFrame(kVocabulary, -1);
    auto t0 = Steady::now();
    int64_t made = 0, lastReport = 0;
    int frameSerial = 0;

    for (int day = 0; made < total; ++day) {
        Date dayStart = addingCalendarDays(first, day % 365);
        int64_t today = std::min<int64_t>(total - made, day < 364 ? perDay : total - made);
        // One screen, so sessions of about a hundred frames follow each other
        // from about 08:00, with idle gaps that spread them over the day.
        const int64_t sessions = std::max<int64_t>(1, today / 100);
        const int64_t idle = std::max<int64_t>(60, (12 * 3600 - today * 6) / sessions);
        int64_t t = epochSeconds(dayStart) + 8 * 3600 + static_cast<int64_t>(rng() % 1800);
        while (today > 0) {
            int64_t sessionFrames = std::min<int64_t>(today, 60 + static_cast<int64_t>(rng() % 80));
            size_t app = pickApp(rng);
            std::string domain = kDomains[rng() % std::size(kDomains)];
            std::optional<VideoChunk> chunk;
            for (int64_t k = 0; k < sessionFrames; ++k) {
                if (!chunk || t - chunk->startTimestamp >= 300) {
                    if (chunk) chunks.finalizeChunk(chunk->id, dateFromEpochSeconds(t), 1024, 0);
                    Date start = dateFromEpochSeconds(t);
                    std::string rel = localDayPath(start) + "/" + std::to_string(epochMilliseconds(start)) + "-" +
                                      std::to_string(1 + meta.chunks % 2) + ".mov";
                    chunk = VideoChunk::make(makeUUID(), rel, start, std::nullopt, 1 + meta.chunks % 2, 0, 0);
                    chunks.insert(*chunk);
                    fs::create_directories((root / rel).parent_path());
                    std::ofstream(root / rel) << "placeholder";
                    ++meta.chunks;
                }
                if (unit(rng) < 0.15) app = pickApp(rng);  // switching windows
                if (unit(rng) < 0.2) domain = kDomains[rng() % std::size(kDomains)];

                std::string text;
                int words = 120 + static_cast<int>(rng() % 61);
                ++frameSerial;
                for (int i = 0; i < words; ++i) {
                    size_t r = vocab.draw(rng);
                    std::string w = vocab[r];
                    double x = unit(rng);
                    if (x < 0.04) w = confuse(w, rng);
                    else if (x < 0.12) w[0] = static_cast<char>(std::toupper(static_cast<unsigned char>(w[0])));
                    if (w == vocab[r] || x >= 0.04) {
                        if (seenInFrame[r] != frameSerial) {
                            seenInFrame[r] = frameSerial;
                            ++meta.documentFrequency[r];
                        }
                    }
                    if (i) text += (i % 11 == 0) ? '\n' : ' ';
                    double y = unit(rng);
                    if (y < 0.02) text += std::to_string(rng() % 100) + ":" + std::to_string(10 + rng() % 50) + " ";
                    else if (y < 0.03) text += "$" + std::to_string(rng() % 1000) + "." + std::to_string(10 + rng() % 90) + " ";
                    text += w;
                    if (unit(rng) < 0.05) text += (unit(rng) < 0.5) ? "," : ".";
                }
                const App& a = kApps[app];
                std::optional<std::string> url;
                std::string title = vocab[vocab.draw(rng)] + " " + vocab[vocab.draw(rng)];
                if (a.browser) {
                    url = "https://" + domain + "/" + vocab[vocab.draw(rng)] + "/" + std::to_string(rng() % 10000);
                    title += " - " + domain;
                }
                title += " - " + std::string(a.name);
                std::string visible = "[{\"windowId\":" + std::to_string(1000 + app) +
                                      ",\"frame\":{\"x\":0,\"y\":0,\"width\":1920,\"height\":1080},\"appName\":\"" +
                                      a.name + "\",\"windowTitle\":\"w\",\"isFrontmost\":true}]";
                batch.push_back(Frame::make(makeUUID(), chunk->id, (t - chunk->startTimestamp) * 1000,
                                            dateFromEpochSeconds(t), std::string(a.name), title, url, 1, 1920, 1080,
                                            text, std::nullopt, 1000 + static_cast<int64_t>(app), std::nullopt, true,
                                            visible));
                if (!meta.firstTimestamp || t < meta.firstTimestamp) meta.firstTimestamp = t;
                meta.lastTimestamp = std::max(meta.lastTimestamp, t);
                t += 2 + static_cast<int64_t>(rng() % 9);
                if (batch.size() == 5000) {
                    frames.insertBatch(batch);
                    batch.clear();
                }
                ++made;
                --today;
            }
            if (chunk) chunks.finalizeChunk(chunk->id, dateFromEpochSeconds(t), 1024, 0);
            t += 1 + static_cast<int64_t>(rng() % (2 * idle));
            if (made - lastReport >= std::max<int64_t>(total / 50, 1000) || made == total) {
                lastReport = made;
                double s = ms(Steady::now() - t0) / 1000;
                std::fprintf(stderr, "  generated %lld / %lld frames (%.0f%%), %.0f s, %.0f frames/s\n",
                             static_cast<long long>(made), static_cast<long long>(total), 100.0 * made / total, s,
                             made / std::max(s, 0.001));
            }
        }
    }
    if (!batch.empty()) frames.insertBatch(batch);
    meta.frames = total;
    db.close();
    {
        Database raw((dir / "kavio.db").string(), OpenMode::readWrite);
        raw.execute("PRAGMA wal_checkpoint(TRUNCATE)");
    }
    std::ofstream out(metaPath(dir));
    out << kCorpusVersion << " " << meta.frames << " " << meta.chunks << " " << meta.firstTimestamp << " "
        << meta.lastTimestamp << "\n";
    for (auto df : meta.documentFrequency) out << df << "\n";
    std::fprintf(stderr, "  corpus ready: %lld frames, %lld segments in %.0f s\n", static_cast<long long>(total),
                 static_cast<long long>(meta.chunks), ms(Steady::now() - t0) / 1000);
}

// MARK: measuring

struct Stats {
    double median = 0, p95 = 0;
};
Stats stats(std::vector<double> v) {
    if (v.empty()) return {};
    std::sort(v.begin(), v.end());
    size_t p = static_cast<size_t>(std::ceil(0.95 * v.size())) - 1;
    return {v[v.size() / 2], v[std::min(p, v.size() - 1)]};
}

// The index's filtered statements, built as the index builds them, on a
// connection of their own.
class RawIndex {
public:
    explicit RawIndex(const fs::path& db) {
        sqlite3_open_v2(db.c_str(), &db_, SQLITE_OPEN_READONLY, nullptr);
        sqlite3_busy_timeout(db_, 5000);
    }
    ~RawIndex() { sqlite3_close_v2(db_); }

    // `asWritten`: the application condition without the index's unary plus.
    int64_t run(bool page, const std::string& pattern, const SearchFilters& f, int64_t limit, bool asWritten = false) {
        std::string sql = page ? "SELECT\n    f.*,\n    snippet(frames_fts, 0, '<mark>', '</mark>', '...', 32) as "
                                 "snippet,\n    bm25(frames_fts) as score\nFROM frames f\nJOIN frames_fts fts ON "
                                 "f.rowid = fts.rowid\nWHERE frames_fts MATCH ?"
                               : "SELECT COUNT(*)\nFROM frames f\nJOIN frames_fts fts ON f.rowid = fts.rowid\nWHERE "
                                 "frames_fts MATCH ?";
        std::vector<std::string> texts{pattern};
        std::vector<int64_t> ints;
        std::vector<char> kinds{'t'};
        if (f.appNames && !f.appNames->empty()) {
            sql += asWritten ? " AND f.appName IN (" : " AND +f.appName IN (";
            for (size_t i = 0; i < f.appNames->size(); ++i) {
                sql += i ? ", ?" : "?";
                texts.push_back((*f.appNames)[i]);
                kinds.push_back('t');
            }
            sql += ")";
        }
        if (f.dateRange) {
            sql += " AND f.timestamp >= ? AND f.timestamp <= ?";
            ints.push_back(epochSeconds(f.dateRange->lowerBound));
            ints.push_back(epochSeconds(f.dateRange->upperBound));
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        if (f.timeOfDayRange) {
            sql += " AND CAST(strftime('%H', f.timestamp, 'unixepoch', 'localtime') AS INTEGER) BETWEEN ? AND ?";
            ints.push_back(f.timeOfDayRange->lowerBound);
            ints.push_back(f.timeOfDayRange->upperBound);
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        if (f.domains && !f.domains->empty()) {
            sql += " AND (";
            for (size_t i = 0; i < f.domains->size(); ++i) {
                sql += i ? " OR f.url LIKE ?" : "f.url LIKE ?";
                texts.push_back("%" + (*f.domains)[i] + "%");
                kinds.push_back('t');
            }
            sql += ")";
        }
        if (page) {
            sql += " ORDER BY score LIMIT ? OFFSET ?";
            ints.push_back(limit);
            ints.push_back(0);
            kinds.insert(kinds.end(), {'i', 'i'});
        }
        sqlite3_stmt* st = nullptr;
        if (sqlite3_prepare_v2(db_, sql.c_str(), -1, &st, nullptr) != SQLITE_OK) {
            std::fprintf(stderr, "prepare: %s\n", sqlite3_errmsg(db_));
            std::exit(1);
        }
        size_t ti = 0, ii = 0;
        for (size_t k = 0; k < kinds.size(); ++k) {
            if (kinds[k] == 't') {
                sqlite3_bind_text(st, static_cast<int>(k + 1), texts[ti].data(), static_cast<int>(texts[ti].size()),
                                  SQLITE_TRANSIENT);
                ++ti;
            } else {
                sqlite3_bind_int64(st, static_cast<int>(k + 1), ints[ii++]);
            }
        }
        int64_t rows = 0, count = 0;
        int rc;
        while ((rc = sqlite3_step(st)) == SQLITE_ROW) {
            ++rows;
            if (!page) count = sqlite3_column_int64(st, 0);
            else {  // read the row as a caller would
                for (int c = 0; c < sqlite3_column_count(st); ++c) sqlite3_column_text(st, c);
            }
        }
        if (rc != SQLITE_DONE) {
            std::fprintf(stderr, "step: %s\n", sqlite3_errmsg(db_));
            std::exit(1);
        }
        sqlite3_finalize(st);
        return page ? rows : count;
    }

private:
    sqlite3* db_ = nullptr;
};

struct BenchQuery {
    std::string label;
    SearchQuery query;
};

long peakRssKb() {
    std::ifstream in("/proc/self/status");
    std::string line;
    while (std::getline(in, line))
        if (line.rfind("VmHWM:", 0) == 0) return std::atol(line.c_str() + 6);
    struct rusage ru {};
    getrusage(RUSAGE_SELF, &ru);
    return ru.ru_maxrss;
}

}  // namespace

int main(int argc, char** argv) {
    int64_t total = 100000;
    fs::path cache;
    int runs = 15;
    bool generateOnly = false;
    for (int i = 1; i < argc; ++i) {
        std::string a = argv[i];
        if (a == "--frames" && i + 1 < argc) total = std::atoll(argv[++i]);
        else if (a == "--cache" && i + 1 < argc) cache = argv[++i];
        else if (a == "--runs" && i + 1 < argc) runs = std::max(3, std::atoi(argv[++i]));
        else if (a == "--generate-only") generateOnly = true;
        else {
            std::fprintf(stderr, "usage: search_bench [--frames N] [--cache DIR] [--runs R] [--generate-only]\n");
            return 2;
        }
    }
    if (cache.empty()) cache = fs::temp_directory_path() / ("kavio-search-corpus-" + std::to_string(total));

    Meta meta;
    if (!readMeta(cache, total, meta)) {
        std::fprintf(stderr, "generating a history of %lld frames in %s (kept for later runs)\n",
                     static_cast<long long>(total), cache.c_str());
        pid_t child = ::fork();
        if (child == 0) {
            try {
                generate(cache, total);
            } catch (const std::exception& e) {
                std::fprintf(stderr, "generation failed: %s\n", e.what());
                ::_exit(1);
            }
            ::_exit(0);
        }
        int status = 0;
        ::waitpid(child, &status, 0);
        if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !readMeta(cache, total, meta)) {
            std::fprintf(stderr, "corpus generation failed\n");
            return 1;
        }
    } else {
        std::fprintf(stderr, "using the history in %s\n", cache.c_str());
    }
    if (generateOnly) return 0;

    // Query words by the share of frames they occur in.
    std::mt19937_64 rng(20250305);
    Vocabulary vocab(rng);
    auto wordNear = [&](double share, std::set<std::string>& used) {
        size_t best = 0;
        double bestGap = 1e9;
        for (size_t r = 0; r < vocab.size(); ++r) {
            if (used.count(vocab[r]) || vocab[r].size() < 4) continue;
            double s = static_cast<double>(meta.documentFrequency[r]) / meta.frames;
            if (s <= 0) continue;
            double gap = std::fabs(std::log(s / share));
            if (gap < bestGap) bestGap = gap, best = r;
        }
        used.insert(vocab[best]);
        return vocab[best];
    };
    auto share = [&](const std::string& w) {
        for (size_t r = 0; r < vocab.size(); ++r)
            if (vocab[r] == w) return 100.0 * meta.documentFrequency[r] / meta.frames;
        return 0.0;
    };
    std::set<std::string> used;
    const std::string rare = wordNear(0.0002, used), rare2 = wordNear(0.0003, used);
    const std::string medium = wordNear(0.0015, used), medium2 = wordNear(0.002, used);
    const std::string percent = wordNear(0.013, used);
    const std::string common = wordNear(0.70, used), common2 = wordNear(0.5, used);

    DatabaseManager db(cache / "kavio.db");
    db.open();
    FrameStore frames(db);
    VideoChunkStore chunks(db);
    StorageManager storage(cache / "Captures", chunks, frames);
    SearchIndex index(db);
    SearchService service(index, true, chunks, storage);
    RawIndex raw(cache / "kavio.db");

    const Date last = dateFromEpochSeconds(meta.lastTimestamp);
    auto q = [](std::string text) { return SearchQuery(std::move(text)); };
    std::vector<BenchQuery> queries = {
        {"1 word, rare", q(rare)},
        {"1 word, medium", q(medium)},
        {"1 word, in ~1.3%", q(percent)},
        {"1 word, common (~70%)", q(common)},
        {"1 word, 3-letter prefix 'tra'", q("tra")},
        {"2 words, rare + rare", q(rare + " " + rare2)},
        {"2 words, common + rare", q(common + " " + rare)},
        {"2 words, common + medium", q(common + " " + medium)},
        {"2 words, 1.3% + medium", q(percent + " " + medium)},
        {"2 words, common + common", q(common + " " + common2)},
        {"3 words, rare + medium + 1.3%", q(rare + " " + medium + " " + percent)},
        {"3 words, common + 1.3% + medium", q(common + " " + percent + " " + medium)},
        {"3 words, common + common + medium", q(common + " " + common2 + " " + medium)},
        {"medium, app filter", q(medium).filteringByApp("Firefox")},
        {"medium, last 30 days", q(medium).filtering(addingCalendarDays(last, -30), last)},
        {"medium, hours 9-17", q(medium).filteringHours(9, 17)},
        {"medium, domain github.com", q(medium).filteringByDomains({"github.com"})},
        {"1.3%, app + 30 days + hours", q(percent).filteringByApp("Code").filtering(addingCalendarDays(last, -30), last).filteringHours(9, 17)},
        {"common, app + 30 days", q(common).filteringByApp("Terminal").filtering(addingCalendarDays(last, -30), last)},
    };

    std::printf("history: %lld frames, %lld segments, kavio.db %.0f MB, %s\n", static_cast<long long>(meta.frames),
                static_cast<long long>(meta.chunks), db.databaseFileSize() / 1e6, cache.c_str());
    std::printf("words (share of frames holding the exact word): rare %s %.3f%%, %s %.3f%%; medium %s %.3f%%, "
                "%s %.3f%%; %s %.2f%%; common %s %.1f%%, %s %.1f%%\n",
                rare.c_str(), share(rare), rare2.c_str(), share(rare2), medium.c_str(), share(medium), medium2.c_str(),
                share(medium2), percent.c_str(), share(percent), common.c_str(), share(common), common2.c_str(),
                share(common2));
    std::printf("SQLite %s; times in ms; raw = the index's statement run directly on its own connection; "
                "service = SearchService.search (fuzzy), 50 per page\n\n",
                sqlite3_libversion());
    std::printf("%-36s %9s | %15s %15s | %15s | %6s | %13s\n", "query", "matches", "raw page med/p95",
                "raw count med/p95", "service med/p95", "ratio", "count alone");

    for (const auto& bq : queries) {
        const std::string pattern = service.matchPattern(bq.query.text);
        const auto& f = bq.query.filters;
        // Warm-up, and how long one takes decides the number of runs.
        auto w0 = Steady::now();
        auto first = service.search(bq.query);
        double warm = ms(Steady::now() - w0);
        int n = warm > 1500 ? 3 : warm > 300 ? 5 : runs;
        std::vector<double> page, count, whole, countAlone;
        for (int i = 0; i < n; ++i) {
            auto t0 = Steady::now();
            raw.run(true, pattern, f, bq.query.limit);
            page.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            raw.run(false, pattern, f, bq.query.limit);
            count.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            auto r = service.search(bq.query);
            whole.push_back(ms(Steady::now() - t0));
            t0 = Steady::now();
            index.countWithFilters(pattern, f.appNames, f.dateRange, f.timeOfDayRange, f.domains);
            countAlone.push_back(ms(Steady::now() - t0));
        }
        auto p = stats(page), c = stats(count), s = stats(whole), ca = stats(countAlone);
        char rawPage[32], rawCount[32], svc[32], alone[32];
        std::snprintf(rawPage, sizeof rawPage, "%.1f/%.1f", p.median, p.p95);
        std::snprintf(rawCount, sizeof rawCount, "%.1f/%.1f", c.median, c.p95);
        std::snprintf(svc, sizeof svc, "%.1f/%.1f", s.median, s.p95);
        std::snprintf(alone, sizeof alone, "%.1f", ca.median);
        std::printf("%-36s %9lld | %15s %15s | %15s | %5.2fx | %13s\n", bq.label.c_str(),
                    static_cast<long long>(first.totalCount), rawPage, rawCount, svc,
                    s.median / std::max(p.median + c.median, 1e-6), alone);
        std::fflush(stdout);
    }
    // The application filter as first written, without the unary plus.
    {
        const auto& bq = queries[std::find_if(queries.begin(), queries.end(), [](const BenchQuery& b) {
                                     return b.label == "medium, app filter";
                                 }) - queries.begin()];
        const std::string pattern = service.matchPattern(bq.query.text);
        std::vector<double> t;
        for (int i = 0; i < 3; ++i) {
            auto t0 = Steady::now();
            raw.run(false, pattern, bq.query.filters, bq.query.limit, true);
            t.push_back(ms(Steady::now() - t0));
        }
        std::printf("\n'medium, app filter' count with \"f.appName IN (?)\" (no unary plus, the planner walks the "
                    "appName index): median %.1f ms\n",
                    stats(t).median);
    }
    std::printf("\npeak resident memory of this process: %.1f MB; statistics: %lld searches, average %s\n",
                peakRssKb() / 1024.0, static_cast<long long>(service.statistics().totalSearches),
                service.statistics().formattedAverageTime().c_str());
    return 0;
}
