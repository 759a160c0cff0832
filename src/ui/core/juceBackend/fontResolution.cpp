#include "ui/core/juceBackend/fontResolution.h"

#include "ui/core/resources/uiResourceManager.h"

namespace ui::juceBackend
{

int fontStyleFlags(std::int32_t style)
{
    using F = juce::Font;
    switch (style)
    {
    case 1:
        return F::bold;
    case 2:
        return F::italic;
    case 3:
        return F::underlined;
    case 4:
        return F::bold | F::italic;
    case 5:
        return F::bold | F::underlined;
    case 6:
        return F::italic | F::underlined;
    case 7:
        return F::bold | F::italic | F::underlined;
    default:
        return F::plain;
    }
}

juce::Justification justificationFor(std::int32_t justification)
{
    using J = juce::Justification;
    switch (justification)
    {
    case 1:
        return J::centredLeft;
    case 2:
        return J::centredRight;
    case 3:
        return J::centredTop;
    case 4:
        return J::centredBottom;
    case 5:
        return J::topLeft;
    case 6:
        return J::topRight;
    case 7:
        return J::bottomLeft;
    case 8:
        return J::bottomRight;
    default:
        return J::centred;
    }
}

juce::Font resolveFont(const declarative::FontSpec& spec, UIResourceManager* resources)
{
    const UIResourceManager::FontResource base =
        resources != nullptr ? resources->getDefaultFont() : UIResourceManager::FontResource{};
    juce::Font font = base.font.withHeight(static_cast<float>(spec.size) * base.heightFactor);
    const int flags = fontStyleFlags(spec.style);

    // Any change of JUCE's style flags makes it look the typeface up again by
    // family and style, and FreeType finds only installed fonts: for a
    // typeface read from a file it answers a typeface without a face (and so
    // without a name). Underlining alone keeps the typeface.
    if ((flags & (juce::Font::bold | juce::Font::italic)) != 0)
    {
        juce::Font styled = font.withStyle(flags);
        const juce::Typeface::Ptr typeface = styled.getTypefacePtr();
        if (typeface != nullptr && typeface->getName().isNotEmpty())
            return styled;
    }
    if ((flags & juce::Font::underlined) != 0)
        font.setUnderline(true);
    return font;
}

} // namespace ui::juceBackend
