// SPDX-License-Identifier: MIT
// Fonts, attributed strings, and the graphics context that text draws into.
#pragma once

#include <memory>
#include <optional>
#include <string>

#include "platform/Drawing.hpp"

namespace platform {

class Font {
public:
    struct Backend;
    explicit Font(std::shared_ptr<Backend> backend) : backend_(std::move(backend)) {}
    Backend& backend() const { return *backend_; }

    // The font with exactly this PostScript name, or absent when it is not
    // installed.
    static std::optional<Font> named(const std::string& postScriptName, double size);
    // The system's font for Japanese text; always present.
    static Font systemFont(double size);

    std::string familyName() const;
    double pointSize() const;

private:
    std::shared_ptr<Backend> backend_;
};

// Where text draws: one drawing context, and the current one of the thread.
class GraphicsContext {
public:
    // Wraps a drawing context; text lands in it with y up unless flipped.
    GraphicsContext(DrawingContext context, bool flipped) : context_(std::move(context)), flipped_(flipped) {}
    DrawingContext& drawingContext() { return context_; }
    bool isFlipped() const { return flipped_; }

    static GraphicsContext* current();
    static void setCurrent(const GraphicsContext& context);
    static void saveGraphicsState();
    static void restoreGraphicsState();

private:
    DrawingContext context_;
    bool flipped_;
};

struct TextSize {
    double width = 0;
    double height = 0;
};

// One run of text with one font, colour and letter spacing.
class AttributedString {
public:
    AttributedString(std::string text, Font font, Color foreground, double kerning = 0);

    // The size of its box, measured in the current graphics context's space.
    TextSize size() const;
    // Draws into the current graphics context with the box's lower-left
    // corner at (x, y). Nothing happens without a current context.
    void drawAt(double x, double y) const;
    // Characters for which no installed font had a glyph.
    int unknownGlyphs() const;

private:
    struct Layout;
    // Laid out once, on first use: measuring and drawing share it.
    Layout& layout() const;

    std::string text_;
    Font font_;
    Color foreground_;
    double kerning_;
    mutable std::shared_ptr<Layout> layout_;
};

}  // namespace platform
