/*
 * Works out, from the bytes held so far, the full length of a response frame so a reader knows
 * when it has all of it. It returns kDesktopReceiveLimit while the length cannot yet be decided or
 * the code is unknown. The response code is at offset 14 and the status at offset 15. Most replies
 * with status 0 are 21 bytes long. Other lengths depend on the code, and for two codes on later
 * bytes as well.
 */
#include "sorvane/completion_length.h"

#include "protocol/constants.h"

namespace sorvane {

int desktopCompletionLength(std::span<const std::uint8_t> held) {
    // The status byte sits at offset 15, so nothing can be decided before 16 bytes are held.
    if (held.size() < 16)
        return kDesktopReceiveLimit;
    const std::uint8_t code = held[14];
    const std::uint8_t status = held[15];
    if (status == 0) {
        switch (code) {
            case protocol::READ_DEVICE_INFO_RESPONSE:
            case protocol::SET_WORK_STATE_RESPONSE:
            case protocol::SYNC_TIME_RESPONSE:
            case protocol::READ_RECORD_PARAMS_RESPONSE:
            case protocol::WRITE_RECORD_PARAMS_RESPONSE:
            case protocol::READ_WIRELESS_PARAMS_RESPONSE:
            case protocol::WRITE_WIRELESS_PARAMS_RESPONSE:
            case protocol::READ_CURRENT_SAMPLE_RESPONSE:
            case protocol::DELETE_HISTORY_RESPONSE:
            case protocol::ERASE_ALL_RECORDS_RESPONSE:
                return 21;
            case protocol::UPLOAD_RECORD_PACKAGE_RESPONSE:
                // A refused upload package is taken as 24 bytes, but only once 22 bytes are held.
                return held.size() >= 22 ? 24 : kDesktopReceiveLimit;
            default:
                return kDesktopReceiveLimit;
        }
    }
    switch (code) {
        case protocol::READ_DEVICE_INFO_RESPONSE:
            return 39;
        case protocol::READ_RECORD_PARAMS_RESPONSE:
            return 133;
        case protocol::READ_WIRELESS_PARAMS_RESPONSE:
            return 177;
        case protocol::SET_WORK_STATE_RESPONSE:
        case protocol::SYNC_TIME_RESPONSE:
        case protocol::WRITE_RECORD_PARAMS_RESPONSE:
        case protocol::WRITE_WIRELESS_PARAMS_RESPONSE:
        case protocol::DELETE_HISTORY_RESPONSE:
        case protocol::ERASE_ALL_RECORDS_RESPONSE:
            return 21;
        case protocol::READ_CURRENT_SAMPLE_RESPONSE:
            // Byte 19 selects the length: 2 or less gives 37 bytes, anything higher gives 45.
            return held.size() >= 20 ? (held[19] <= 2 ? 37 : 45) : kDesktopReceiveLimit;
        case protocol::UPLOAD_RECORD_PACKAGE_RESPONSE:
            // Example: held[21] = 10 and held[16] = 1 give 27 + 10*8 = 107 bytes; with held[16] =
            // 3 it is 27 + 10*16 = 187.
            return held.size() >= 22 ? 27 + held[21] * (held[16] <= 2 ? 8 : 16)
                                     : kDesktopReceiveLimit;
        default:
            return kDesktopReceiveLimit;
    }
}

}  // namespace sorvane
