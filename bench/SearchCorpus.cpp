#include "SearchCorpus.h"

#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cmath>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <random>

#include "BenchStats.h"
#include "kavio/common/Calendar.h"
#include "kavio/database/DatabaseManager.h"
#include "kavio/stores/FrameStore.h"
#include "kavio/stores/VideoChunkStore.h"

namespace kavio::bench {

namespace fs = std::filesystem;

namespace {

constexpr int kCorpusVersion = 2;
constexpr int kVocabulary = 50000;

}  // namespace

class SearchCorpus::Vocabulary {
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

namespace {

using Vocabulary = SearchCorpus::Vocabulary;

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

using Meta = SearchCorpus::Meta;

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

}  // namespace

SearchCorpus::SearchCorpus(fs::path dir, Meta meta) : dir_(std::move(dir)), meta_(std::move(meta)) {
    std::mt19937_64 rng(20250305);
    vocabulary_ = std::make_unique<Vocabulary>(rng);
}

SearchCorpus::~SearchCorpus() = default;
SearchCorpus::SearchCorpus(SearchCorpus&&) noexcept = default;

SearchCorpus SearchCorpus::openOrGenerate(int64_t total, fs::path dir) {
    if (dir.empty()) dir = fs::temp_directory_path() / ("kavio-search-corpus-" + std::to_string(total));
    Meta meta;
    if (readMeta(dir, total, meta)) {
        std::fprintf(stderr, "using the history in %s\n", dir.c_str());
        return SearchCorpus(dir, std::move(meta));
    }
    std::fprintf(stderr, "generating a history of %lld frames in %s (kept for later runs)\n",
                 static_cast<long long>(total), dir.c_str());
    pid_t child = ::fork();
    if (child == 0) {
        try {
            generate(dir, total);
        } catch (const std::exception& e) {
            std::fprintf(stderr, "generation failed: %s\n", e.what());
            ::_exit(1);
        }
        ::_exit(0);
    }
    int status = 0;
    ::waitpid(child, &status, 0);
    if (!WIFEXITED(status) || WEXITSTATUS(status) != 0 || !readMeta(dir, total, meta)) {
        std::fprintf(stderr, "corpus generation failed\n");
        std::exit(1);
    }
    return SearchCorpus(dir, std::move(meta));
}

std::string SearchCorpus::wordNear(double share, std::set<std::string>& used) const {
    const Vocabulary& vocab = *vocabulary_;
    size_t best = 0;
    double bestGap = 1e9;
    for (size_t r = 0; r < vocab.size(); ++r) {
        if (used.count(vocab[r]) || vocab[r].size() < 4) continue;
        double s = static_cast<double>(meta_.documentFrequency[r]) / meta_.frames;
        if (s <= 0) continue;
        double gap = std::fabs(std::log(s / share));
        if (gap < bestGap) bestGap = gap, best = r;
    }
    used.insert(vocab[best]);
    return vocab[best];
}

double SearchCorpus::sharePercent(const std::string& w) const {
    for (size_t r = 0; r < vocabulary_->size(); ++r)
        if ((*vocabulary_)[r] == w) return 100.0 * meta_.documentFrequency[r] / meta_.frames;
    return 0.0;
}

}  // namespace kavio::bench
