// The string ids of the language libraries: every text the updater shows is
// one of these, in every library. The language table loads exactly these.
#pragma once

#include <cstdint>

namespace kelva::lang {

inline constexpr std::uint16_t kStringIds[] = {
    // Buttons and short labels.
    1080, 1081, 1082, 1089, 1087, 4050, 4012, 4013, 4014, 4015, 4016, 4017, 4018, 4001, 4007, 4008, 4009, 4010,
    4011, 4006, 4003, 4040, 4041, 4019, 4020, 4023, 4024, 4025, 4026, 4027, 4028, 4036, 4037, 4038, 4039, 4042,
    4043, 4045, 4046, 4047, 4002, 4004, 4005, 1076, 1077,
    // Window texts.
    1075, 1101, 4048, 4044,
    // Start-up refusals.
    1086, 1090, 1091, 1092, 1093,
    // Tray and workflow messages.
    1100, 1094, 1096, 1099, 1011, 1012,
    // Error page texts.
    4021, 4022, 1051, 1058, 1059, 1057, 1061, 1062, 4049, 1046,
    // Backup texts.
    1095, 1097, 1098,
    // Confirmations and installation texts.
    1079, 1023, 1060, 1070, 4029, 4030, 4031, 4032, 4033, 4034, 4035,
};

// Ids named where the start-up and the tray use them.
inline constexpr std::uint16_t kCaption = 1075;   // caption of every message box
inline constexpr std::uint16_t kTooltip = 1101;   // tray tooltip

// The tray menu of every language library, and its commands.
inline constexpr std::uint32_t kTrayMenu = 143;

// The common library's icon groups: the tray animation in the order it
// plays, and the others.
inline constexpr std::uint16_t kTrayFrames[] = {343, 344, 345, 346, 347, 342, 341, 340, 338, 354, 358, 357, 361, 359};
inline constexpr std::uint16_t kIconGroups[] = {331, 338, 340, 341, 342, 343, 344, 345,
                                                346, 347, 354, 357, 358, 359, 361, 362};

}  // namespace kelva::lang
