// Port listing through libserialport.
#include "platform/serial_ports.h"

#include <libserialport.h>

#include <cstdio>

// Turns libserialport's enumeration into text lines, copying names and descriptions because the
// library's strings go when the list is freed; a failed enumeration looks the same as no ports.
std::vector<std::string> list_serial_ports() {
    std::vector<std::string> lines;
    sp_port **ports = nullptr;
    if (sp_list_ports(&ports) != SP_OK) return lines;
    for (int i = 0; ports[i]; i++) {
        sp_port *port = ports[i];
        std::string line = sp_get_port_name(port);
        const char *description = sp_get_port_description(port);
        if (description && *description) line += std::string("  ") + description;
        int vid = 0, pid = 0;
        if (sp_get_port_transport(port) == SP_TRANSPORT_USB &&
            sp_get_port_usb_vid_pid(port, &vid, &pid) == SP_OK) {
            char ids[16];
            // Masking keeps each id to four digits: 0x12 and 0xAB give " (0012:00ab)", 12
            // characters plus the terminator.
            snprintf(ids, sizeof ids, " (%04x:%04x)", vid & 0xFFFF, pid & 0xFFFF);
            line += ids;
        }
        lines.push_back(line);
    }
    sp_free_port_list(ports);
    return lines;
}
