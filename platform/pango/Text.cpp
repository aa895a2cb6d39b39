// SPDX-License-Identifier: MIT
// Text over Pango, fonts through fontconfig.
#include "platform/Text.hpp"

#include <fontconfig/fontconfig.h>
#include <pango/pangocairo.h>
#include <pango/pangofc-fontmap.h>

#include <cstring>
#include <map>
#include <vector>

#include "platform/backend/Drawing.hpp"

// Turns font names, text and colours into Pango layouts that are measured or drawn with cairo.
// Font::named and Font::systemFont take a fontconfig pattern from a process-wide cache and turn it
// into a Pango description, which every copy of that Font shares. AttributedString builds one
// layout from text, font and kerning on first use, against a 1×1 measuring surface, so a size can
// be had before there is anywhere to draw. drawAt then carries that same layout over to the
// thread's current GraphicsContext, which callers must have set; saved contexts wait on a stack of
// the same thread.
struct platform::Font::Backend {
    PangoFontDescription* description = nullptr;
    double size = 0;
    ~Backend() {
        if (description) pango_font_description_free(description);
    }
};

namespace platform {
namespace {

// Builds a description of its own from the pattern, so a Font stays usable after the cache has
// dropped that pattern. Size 12 becomes 12 * 1024 = 12288 Pango units.
Font fontFor(FcPattern* pattern, double size) {
    auto b = std::make_shared<Font::Backend>();
    b->description = pango_fc_font_description_from_pattern(pattern, FALSE);
    // Absolute: one unit of user space per point, whatever the resolution.
    pango_font_description_set_absolute_size(b->description, size * PANGO_SCALE);
    b->size = size;
    return Font(b);
}

// Layouts are measured and drawn without hinted metrics, so a string has one
// size wherever it is drawn.
void setFontOptions(PangoContext* pc) {
    cairo_font_options_t* options = cairo_font_options_create();
    cairo_font_options_set_hint_metrics(options, CAIRO_HINT_METRICS_OFF);
    pango_cairo_context_set_font_options(pc, options);
    cairo_font_options_destroy(options);
}

// Lives as long as the process. The cairo context holds its own reference to the surface, so the
// surface can be released right after cairo_create.
cairo_t* measuringContext() {
    static cairo_t* cr = [] {
        cairo_surface_t* s = cairo_image_surface_create(CAIRO_FORMAT_ARGB32, 1, 1);
        cairo_t* c = cairo_create(s);
        cairo_surface_destroy(s);
        return c;
    }();
    return cr;
}

struct Graphics {
    std::vector<GraphicsContext> stack;  // saved states
    // Absent means that nothing is current on this thread.
    std::optional<GraphicsContext> current;
};

Graphics& graphics() {
    thread_local Graphics g;
    return g;
}

}  // namespace

namespace {

// fontconfig's answers, kept for the process: a curtain asks for the same
// few fonts 60 times a second, and each listing walks every installed font.
// Fonts installed while the program runs are seen once fontconfig notices
// (FcInitBringUptoDate, at most every few seconds).
struct FontCache {
    // The cache owns one reference to each pattern, here and in system.
    std::map<std::string, FcPattern*> named;  // nullptr: not installed
    FcPattern* system = nullptr;
    gint64 checked = 0;
};

// Call this before each use and don't keep a pattern across calls: a refresh destroys every cached
// one. The monotonic clock limits checks to one in five seconds, so at 60 calls a second about 300
// calls share one check.
FontCache& fontCache() {
    static FontCache cache;
    gint64 now = g_get_monotonic_time();
    if (now - cache.checked > 5 * G_USEC_PER_SEC) {
        cache.checked = now;
        if (!FcConfigUptoDate(nullptr) && FcInitBringUptoDate()) {
            for (auto& [name, pattern] : cache.named) {
                if (pattern) FcPatternDestroy(pattern);
            }
            cache.named.clear();
            if (cache.system) FcPatternDestroy(cache.system);
            cache.system = nullptr;
        }
    }
    return cache;
}

FcPattern* lookupNamed(const std::string& postScriptName);
FcPattern* japaneseMatch(const char* family);

}  // namespace

std::optional<Font> Font::named(const std::string& postScriptName, double size) {
    FontCache& cache = fontCache();
    auto it = cache.named.find(postScriptName);
    // A miss is stored too, as nullptr, so a font that is not installed costs one listing and not
    // one per call, until the next refresh clears the map.
    if (it == cache.named.end()) it = cache.named.emplace(postScriptName, lookupNamed(postScriptName)).first;
    if (!it->second) return std::nullopt;
    return fontFor(it->second, size);
}

namespace {

// The caller owns the returned pattern; nullptr means that no installed font has this exact name.
// Listed patterns carry only the properties named in the object set, so the PostScript name must
// stay in it for the comparison below.
FcPattern* lookupNamed(const std::string& postScriptName) {
    FcPattern* query = FcPatternCreate();
    FcPatternAddString(query, FC_POSTSCRIPT_NAME, reinterpret_cast<const FcChar8*>(postScriptName.c_str()));
    FcObjectSet* objects = FcObjectSetBuild(FC_FAMILY, FC_STYLE, FC_WEIGHT, FC_SLANT, FC_WIDTH,
                                            FC_POSTSCRIPT_NAME, nullptr);
    FcFontSet* found = FcFontList(nullptr, query, objects);
    FcObjectSetDestroy(objects);
    FcPatternDestroy(query);
    FcPattern* font = nullptr;
    for (int i = 0; found && i < found->nfont && !font; ++i) {
        FcChar8* name = nullptr;
        // fontconfig compares names loosely; the name must match exactly.
        if (FcPatternGetString(found->fonts[i], FC_POSTSCRIPT_NAME, 0, &name) == FcResultMatch &&
            postScriptName == reinterpret_cast<const char*>(name)) {
            font = found->fonts[i];
            // Destroying the set releases its patterns; this extra reference keeps the chosen one
            // alive.
            FcPatternReference(font);
        }
    }
    if (found) FcFontSetDestroy(found);
    return font;
}

// fontconfig's best font for a family name and Japanese text, when that
// font has Japanese glyphs.
FcPattern* japaneseMatch(const char* family) {
    FcPattern* query = FcPatternCreate();
    FcPatternAddString(query, FC_FAMILY, reinterpret_cast<const FcChar8*>(family));
    FcLangSet* ja = FcLangSetCreate();
    FcLangSetAdd(ja, reinterpret_cast<const FcChar8*>("ja"));
    FcPatternAddLangSet(query, FC_LANG, ja);
    FcLangSetDestroy(ja);
    // Both substitutions have to run before FcFontMatch: the first applies the configured aliases
    // and rules, the second fills in defaults for what is still unset.
    FcConfigSubstitute(nullptr, query, FcMatchPattern);
    FcDefaultSubstitute(query);
    FcResult result;
    FcPattern* match = FcFontMatch(nullptr, query, &result);
    FcPatternDestroy(query);
    FcLangSet* langs = nullptr;
    // FcFontMatch returns the nearest font even when it lacks the language, so the match's own
    // language set decides. Any result but FcLangDifferentLang passes, a differing territory
    // included. langs belongs to match and is not freed.
    if (match && FcPatternGetLangSet(match, FC_LANG, 0, &langs) == FcResultMatch &&
        FcLangSetHasLang(langs, reinterpret_cast<const FcChar8*>("ja")) != FcLangDifferentLang)
        return match;
    if (match) FcPatternDestroy(match);
    return nullptr;
}

}  // namespace

Font Font::systemFont(double size) {
    FontCache& cache = fontCache();
    if (!cache.system) {
        cache.system = japaneseMatch("system-ui");
        // Tried only when the system-ui match has no Japanese.
        if (!cache.system) cache.system = japaneseMatch("sans-serif");
    }
    FcPattern* match = cache.system;
    if (!match) {
        // No font on this machine has Japanese glyphs; Pango draws boxes.
        auto b = std::make_shared<Font::Backend>();
        b->description = pango_font_description_from_string("sans-serif");
        pango_font_description_set_absolute_size(b->description, size * PANGO_SCALE);
        b->size = size;
        return Font(b);
    }
    return fontFor(match, size);
}

std::string Font::familyName() const {
    const char* family = pango_font_description_get_family(backend_->description);
    return family ? family : "";
}

double Font::pointSize() const { return backend_->size; }

// The pointer leads into the thread's own slot, so a later setCurrent or restoreGraphicsState
// changes or empties what it points to.
GraphicsContext* GraphicsContext::current() {
    Graphics& g = graphics();
    return g.current ? &*g.current : nullptr;
}

void GraphicsContext::setCurrent(const GraphicsContext& context) { graphics().current = context; }

void GraphicsContext::saveGraphicsState() {
    Graphics& g = graphics();
    if (g.current) g.stack.push_back(*g.current);
    else g.stack.emplace_back(DrawingContext(nullptr), false);
}

void GraphicsContext::restoreGraphicsState() {
    Graphics& g = graphics();
    if (g.stack.empty()) return;
    GraphicsContext saved = g.stack.back();
    g.stack.pop_back();
    // An entry without a backend brings back the state of having no current context.
    if (saved.context_.hasBackend()) g.current = saved;
    else g.current.reset();
}

AttributedString::AttributedString(std::string text, Font font, Color foreground, double kerning)
    : text_(std::move(text)), font_(std::move(font)), foreground_(foreground), kerning_(kerning) {}

namespace {

// The caller owns the returned layout and releases it with g_object_unref.
PangoLayout* layoutFor(cairo_t* cr, const std::string& text, const Font& font, double kerning) {
    PangoLayout* layout = pango_cairo_create_layout(cr);
    setFontOptions(pango_layout_get_context(layout));
    // The font options changed after the layout was created, and Pango must be told so before it
    // relies on the context.
    pango_layout_context_changed(layout);
    pango_layout_set_font_description(layout, font.backend().description);
    if (kerning != 0) {
        PangoAttrList* attrs = pango_attr_list_new();
        // Letter spacing is in Pango units: a kerning of 0.5 becomes 512. The list takes over the
        // attribute, which by default covers the whole text.
        pango_attr_list_insert(attrs, pango_attr_letter_spacing_new(static_cast<int>(kerning * PANGO_SCALE)));
        pango_layout_set_attributes(layout, attrs);
        pango_attr_list_unref(attrs);
    }
    pango_layout_set_text(layout, text.data(), static_cast<int>(text.size()));
    return layout;
}

TextSize sizeOf(PangoLayout* layout) {
    int w = 0, h = 0;
    pango_layout_get_size(layout, &w, &h);
    return {static_cast<double>(w) / PANGO_SCALE, static_cast<double>(h) / PANGO_SCALE};
}

}  // namespace

struct AttributedString::Layout {
    PangoLayout* pango = nullptr;
    ~Layout() {
        if (pango) g_object_unref(pango);
    }
};

// Nothing here resets the layout, which holds because text, font and kerning have no setters.
// Copies made after the first use share it.
AttributedString::Layout& AttributedString::layout() const {
    if (!layout_) {
        layout_ = std::make_shared<Layout>();
        layout_->pango = layoutFor(measuringContext(), text_, font_, kerning_);
    }
    return *layout_;
}

TextSize AttributedString::size() const { return sizeOf(layout().pango); }

int AttributedString::unknownGlyphs() const { return pango_layout_get_unknown_glyphs_count(layout().pango); }

void AttributedString::drawAt(double x, double y) const {
    GraphicsContext* g = GraphicsContext::current();
    if (!g) return;
    cairo_t* cr = g->drawingContext().backend().cr;
    PangoLayout* layout = this->layout().pango;
    TextSize size = sizeOf(layout);
    cairo_save(cr);
    // Pango lays text out from its top-left corner with y down: stand at the
    // box's top edge and turn y down, unless the context already is.
    if (g->isFlipped()) {
        // With y down, (x, y) is still the box's lower-left corner: for y = 30 and height 20 the
        // top edge is at 10.
        cairo_translate(cr, x, y - size.height);
    } else {
        // With y up, y = 30 and height 20 put the top edge at 50; after the flip the text runs
        // down from there to 30.
        cairo_translate(cr, x, y + size.height);
        cairo_scale(cr, 1, -1);
    }
    cairo_set_source_rgba(cr, foreground_.red, foreground_.green, foreground_.blue, foreground_.alpha);
    // The layout was made for the measuring context, so it is matched to this one's transformation
    // and resolution, after the translation and flip are in place.
    pango_cairo_update_layout(cr, layout);
    pango_cairo_show_layout(cr, layout);
    cairo_restore(cr);
}

}  // namespace platform
