#include "app/constants/legacy_icons.hpp"

namespace qn::constants {

// Pictographic characters that older labels begin with, and the Font Awesome 6 solid icon shown instead.
const std::array<LegacyIcon, 67> LEGACY_ICONS{{
    {"\u26A0", "triangle-exclamation"},  // U+26A0
    {"\u274C", "circle-xmark"},  // U+274C
    {"\u2705", "circle-check"},  // U+2705
    {"\U0001F4CB", "clipboard"},  // U+1F4CB
    {"\u2713", "check"},  // U+2713
    {"\u2728", "wand-magic-sparkles"},  // U+2728
    {"\U0001F464", "user"},  // U+1F464
    {"\U0001F4C5", "calendar-days"},  // U+1F4C5
    {"\U0001F4BE", "floppy-disk"},  // U+1F4BE
    {"\U0001F441", "eye"},  // U+1F441
    {"\U0001F4CA", "chart-column"},  // U+1F4CA
    {"\U0001F3AF", "bullseye"},  // U+1F3AF
    {"\U0001F4DD", "file-pen"},  // U+1F4DD
    {"\u270F", "pen"},  // U+270F
    {"\U0001F5D1", "trash-can"},  // U+1F5D1
    {"\U0001F504", "arrows-rotate"},  // U+1F504
    {"\u23F3", "hourglass-half"},  // U+23F3
    {"\U0001F4CD", "location-dot"},  // U+1F4CD
    {"\U0001F550", "clock"},  // U+1F550
    {"\u2717", "xmark"},  // U+2717
    {"\U0001F5A8", "print"},  // U+1F5A8
    {"\u23F1", "stopwatch"},  // U+23F1
    {"\U0001F4E7", "envelope"},  // U+1F4E7
    {"\U0001F4DE", "phone"},  // U+1F4DE
    {"\u2139", "circle-info"},  // U+2139
    {"\U0001F4A1", "lightbulb"},  // U+1F4A1
    {"\U0001F510", "key"},  // U+1F510
    {"\U0001F4C8", "chart-line"},  // U+1F4C8
    {"\u23F0", "clock"},  // U+23F0
    {"\U0001F468\u200D\u2695", "user-doctor"},  // U+1F468 U+200D U+2695
    {"\U0001F468\u200D\U0001F4BC", "user-tie"},  // U+1F468 U+200D U+1F4BC
    {"\u2709", "envelope"},  // U+2709
    {"\u2795", "plus"},  // U+2795
    {"\u2695", "user-doctor"},  // U+2695
    {"\u23F9", "stop"},  // U+23F9
    {"\u25B6", "play"},  // U+25B6
    {"\U0001F4C4", "file-lines"},  // U+1F4C4
    {"\U0001F6A8", "triangle-exclamation"},  // U+1F6A8
    {"\U0001F50D", "magnifying-glass"},  // U+1F50D
    {"\U0001F9EA", "flask"},  // U+1F9EA
    {"\U0001F517", "link"},  // U+1F517
    {"\u26A1", "bolt"},  // U+26A1
    {"\u23ED", "forward-step"},  // U+23ED
    {"\U0001F50C", "plug"},  // U+1F50C
    {"\U0001F4CE", "paperclip"},  // U+1F4CE
    {"\U0001F193", "gift"},  // U+1F193
    {"\U0001F5BC", "image"},  // U+1F5BC
    {"\U0001F4C1", "folder-open"},  // U+1F4C1
    {"\U0001F476", "baby"},  // U+1F476
    {"\U0001F393", "graduation-cap"},  // U+1F393
    {"\U0001F3A8", "palette"},  // U+1F3A8
    {"\U0001F310", "globe"},  // U+1F310
    {"\U0001F4D6", "book-open"},  // U+1F4D6
    {"\U0001F5FA", "map"},  // U+1F5FA
    {"\U0001F525", "fire"},  // U+1F525
    {"\U0001F58A", "pen"},  // U+1F58A
    {"\U0001F512", "lock"},  // U+1F512
    {"\U0001F916", "robot"},  // U+1F916
    {"\U0001F381", "gift"},  // U+1F381
    {"\U0001F9E0", "brain"},  // U+1F9E0
    {"\u2753", "circle-question"},  // U+2753
    {"\U0001F6AB", "ban"},  // U+1F6AB
    {"\U0001F3E0", "house"},  // U+1F3E0
    {"\u2699", "gear"},  // U+2699
    {"\U0001F4AC", "comment"},  // U+1F4AC
    {"\U0001F91D", "handshake"},  // U+1F91D
    {"\u2B50", "star"},  // U+2B50
}};

}  // namespace qn::constants
