#pragma once
// Application windows filling a 1920x1080 screen that change the way a real
// desktop does -- a code editor being typed into and scrolled, a terminal
// printing a build log, a chat receiving messages, a web page being read --
// drawn by ImageMagick's convert with the DejaVu and Liberation fonts.
// Deterministic for a seed. Used by the incremental recognition tests and
// its benchmark to make pairs and sequences of frames.

#include <cstdint>
#include <filesystem>
#include <memory>
#include <random>
#include <string>
#include <vector>

#include "kavio/common/Image.h"

namespace kavio::test {

class SceneCanvas;

// English-like words, sentences, code and log lines.
class TextSource {
public:
    explicit TextSource(uint32_t seed) : rng_(seed) {}
    std::string word();
    std::string sentence(int words);
    std::string codeLine();
    std::string logLine();
    int number(int low, int high) { return std::uniform_int_distribution<int>(low, high)(rng_); }

private:
    std::mt19937 rng_;
    int logCounter_ = 0;
};

class SceneWindow {
public:
    virtual ~SceneWindow() = default;
    virtual std::string app() const = 0;
    // Characters typed where the window takes text (a line of code, a
    // command, a message being written).
    virtual void type(int characters) = 0;
    // Content moved by `lines` lines towards its end (negative: back).
    virtual void scroll(int lines) = 0;

    // Draws the window into `png`; throws std::runtime_error when convert fails.
    void render(const std::filesystem::path& png) const;
    // The window as a picture in memory (drawn through a temporary file).
    Image picture() const;

protected:
    virtual void draw(SceneCanvas& canvas) const = 0;
};

// A code editor: file tree, tabs, numbered code lines, status bar.
class EditorWindow : public SceneWindow {
public:
    EditorWindow(bool dark, uint32_t seed);
    std::string app() const override { return "code"; }
    void type(int characters) override;
    void scroll(int lines) override;
    // Puts the cursor at the end of the document line shown on `row`.
    void placeCursor(int row);
    // A new line under the cursor's line; the lines below move down.
    void insertLine(const std::string& text);
    void setMenuOpen(bool open) { menuOpen_ = open; }
    // Replaces the text of the line shown on `row`.
    void replaceLine(int row, const std::string& text);
    const std::string& lineAt(int row) const { return lines_[static_cast<size_t>(top_ + row)]; }
    static constexpr int kRows = 51;

protected:
    void draw(SceneCanvas& canvas) const override;

private:
    void keepCursorVisible();
    bool dark_;
    TextSource source_;
    std::vector<std::string> lines_;
    int top_ = 0, cursor_ = 0;
    std::string pending_;  // the rest of the line being typed
    bool menuOpen_ = false;
};

// A terminal printing a build log, with a prompt at the end.
class TerminalWindow : public SceneWindow {
public:
    explicit TerminalWindow(uint32_t seed);
    std::string app() const override { return "terminal"; }
    void type(int characters) override;
    // Prints `lines` lines of log: the screen scrolls by as many.
    void scroll(int lines) override;
    static constexpr int kRows = 57;

protected:
    void draw(SceneCanvas& canvas) const override;

private:
    TextSource source_;
    std::vector<std::string> lines_;
    std::string prompt_, pending_;
};

// A chat: channels, a conversation of bubbles, a composer.
class ChatWindow : public SceneWindow {
public:
    ChatWindow(bool dark, uint32_t seed, int messages = 6);
    std::string app() const override { return "chat"; }
    // Writes into the composer; a full message is sent.
    void type(int characters) override;
    // Someone writes: `lines` messages arrive.
    void scroll(int lines) override;
    void addMessage(bool mine, const std::string& text);

protected:
    void draw(SceneCanvas& canvas) const override;

private:
    struct Message {
        std::string author, time, text;
        bool mine;
    };
    bool dark_;
    TextSource source_;
    std::vector<Message> messages_;
    std::string composer_, pending_;
    int minute_ = 0;
};

// A browser showing a long article.
class ArticleWindow : public SceneWindow {
public:
    ArticleWindow(bool dark, uint32_t seed);
    std::string app() const override { return "browser"; }
    // Typing goes to the page's search box.
    void type(int characters) override;
    void scroll(int lines) override;

protected:
    void draw(SceneCanvas& canvas) const override;

private:
    bool dark_;
    TextSource source_;
    std::vector<std::string> lines_;  // wrapped page lines, 30 px apart
    int offset_ = 0;                  // in lines
    std::string search_, pending_;
};

}  // namespace kavio::test
