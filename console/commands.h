// The console commands. Each takes the command cursor, just after the command letter, and
// prints its own messages.
#pragma once
