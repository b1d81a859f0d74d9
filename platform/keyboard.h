// Where key_waiting (the platform seam) looks: the operator's terminal, a time-out for
// unattended runs, or a test's scripted keyboard.
#pragma once

class Keyboard {
  public:
    virtual ~Keyboard() = default;

    // True when a keystroke is waiting; the keystroke stays where it is.
    virtual bool waiting() = 0;

    // Takes the waiting keystroke away; false when there is none that can be taken.
    virtual bool take() { return false; }
};
