// The serial ports of this machine, as libserialport finds them (used for listing only: it
// cannot open pseudo-terminals).
#pragma once

#include <string>
#include <vector>

// One line per port: "NAME  DESCRIPTION", with " (vendor:product)" for a USB adapter whose
// ids are known. Empty when the machine has none.
std::vector<std::string> list_serial_ports();
