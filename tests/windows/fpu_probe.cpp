// Watches the x87 unit of a real running Windows process around the message
// box. Linked with the program's own start-up constructor, show_message and
// the floating-point state routines (or a broken stand-in for them), it
//
//  1. reads the control word when WinMain starts,
//  2. pushes three known values onto the register stack,
//  3. calls show_message; thread hooks running inside MessageBoxA read the
//     control, status and tag words when the box is activated and again in
//     the box's own message loop once it is visible, and then close the box,
//  4. after show_message has returned, reads the words again and pops the
//     three values,
//
// then prints every word it saw with a verdict and exits with 0 only when all
// of them are what the program promises. A floating-point fault anywhere in
// the process ends it with a report of the words in force at the fault
// (exit code 2). No window of its own, no clicking.
#include <windows.h>

#include <cstdio>
#include <cstring>

#include "messages/show_message.h"
#include "test_contract.h"

namespace
{

// Bit 6 of the control word is reserved and reads back as 1: the start-up
// word is read back exactly as the program promises it.
constexpr unsigned short reserved_control_bit = 0x0040;
constexpr unsigned short startup_control_read_back = contract::startup_control_read_back;
constexpr unsigned short initialised_control = contract::box_control;
constexpr unsigned short all_empty_tags = 0xFFFF;

struct x87_words {
    unsigned short control;
    unsigned short status;
    unsigned short tag;
};

// The 28-byte environment FNSTENV stores (the same layout in 32-bit and
// 64-bit mode).
struct x87_environment {
    unsigned short control, unused0;
    unsigned short status, unused1;
    unsigned short tag, unused2;
    unsigned int pointers[4];
};

// FNSTENV masks every exception after it stores, so FLDENV puts the
// environment back at once; nothing else of the unit is touched.
x87_words read_words()
{
    x87_environment environment;
    __asm__ volatile("fnstenv %0\n\t"
                     "fldenv %0"
                     : "+m"(environment)
                     :
                     : "memory");
    return {environment.control, environment.status, environment.tag};
}

unsigned short read_control_word()
{
    unsigned short word;
    __asm__ volatile("fnstcw %0" : "=m"(word) : : "memory");
    return word;
}

bool same_control(unsigned short seen, unsigned short wanted)
{
    return (seen & ~reserved_control_bit) == (wanted & ~reserved_control_bit);
}

unsigned stack_top(unsigned short status)
{
    return (status >> 11) & 7u;
}

// The box's own code may set exception flags (masked), but it leaves the stack
// as it finds it: empty, and with its top where the initialisation put it.
bool initialised(const x87_words& words)
{
    return same_control(words.control, initialised_control) && words.tag == all_empty_tags &&
           stack_top(words.status) == 0;
}

char initialised_expectation[64];
char startup_expectation[64];

void write_expectations()
{
    std::snprintf(initialised_expectation, sizeof initialised_expectation, "control 0x%04X, tag 0xFFFF and stack top 0",
                  contract::box_control);
    std::snprintf(startup_expectation, sizeof startup_expectation, "control 0x%04X (0x%04X read back)",
                  contract::startup_control, contract::startup_control_read_back);
}

// Everything the probe sees, in the order it sees it.
struct sighting {
    bool seen;
    x87_words words;
};

unsigned short control_at_start;
x87_words at_start;
x87_words before_box;
bool in_box;
HWND box;
sighting box_activated;
sighting box_loop;
HHOOK cbt_hook;
HHOOK filter_hook;

const long double pushed[3] = {1.5L, -2.25L, 3.14159265358979323846264338327950288L};

int failures = 0;

void verdict(bool holds, const char* expected)
{
    if (holds) {
        std::printf(" -> ok\n");
    } else {
        std::printf(" -> WRONG, expected %s\n", expected);
        ++failures;
    }
}

void print_words(const char* when, const x87_words& words)
{
    std::printf("fpu_probe: %-22s control 0x%04X status 0x%04X tag 0x%04X", when, words.control, words.status,
                words.tag);
}

void report_box(const char* when, const sighting& seen)
{
    if (!seen.seen) {
        std::printf("fpu_probe: %-22s not seen -> WRONG, expected a sighting inside MessageBoxA\n", when);
        ++failures;
        return;
    }
    print_words(when, seen.words);
    verdict(initialised(seen.words), initialised_expectation);
}

// What was seen up to the box: the start and the stack before it.
void report_start()
{
    std::printf("fpu_probe: %s-bit build\n", sizeof(void*) == 4 ? "32" : "64");
    print_words("at WinMain", at_start);
    std::printf(", FNSTCW 0x%04X", control_at_start);
    verdict(control_at_start == startup_control_read_back && at_start.control == startup_control_read_back,
            startup_expectation);
    print_words("before the box", before_box);
    std::printf(" (1.5, -2.25, pi pushed)\n");
}

// Runs inside MessageBoxA when the box's window is activated.
LRESULT CALLBACK on_cbt(int code, WPARAM wparam, LPARAM lparam)
{
    const x87_words words = read_words(); // before this hook does anything else
    if (code == HCBT_ACTIVATE && in_box && box == nullptr) {
        box = reinterpret_cast<HWND>(wparam);
        box_activated = {true, words};
        // Something for the box's own message loop to pick up, so that the
        // message filter hook runs there at least once.
        PostMessageA(box, WM_NULL, 0, 0);
    }
    return CallNextHookEx(cbt_hook, code, wparam, lparam);
}

// Runs inside MessageBoxA for each message of the box's modal loop.
LRESULT CALLBACK on_message_filter(int code, WPARAM wparam, LPARAM lparam)
{
    const x87_words words = read_words();
    if (code == MSGF_DIALOGBOX && box != nullptr && !box_loop.seen) {
        if (IsWindowVisible(box)) {
            box_loop = {true, words};
            PostMessageA(box, WM_COMMAND, IDOK, 0); // as if OK had been pressed
        } else {
            PostMessageA(box, WM_NULL, 0, 0); // come back once it shows
        }
    }
    return CallNextHookEx(filter_hook, code, wparam, lparam);
}

// A fault (an x87 stack overflow with invalid operations unmasked, say) ends
// the process here; the words come from the state the fault left.
LONG WINAPI on_fault(EXCEPTION_POINTERS* fault)
{
    __asm__ volatile("fninit"); // the probe's own printing must not fault again
    const CONTEXT* context = fault->ContextRecord;
    const DWORD code = fault->ExceptionRecord->ExceptionCode;
    std::printf("fpu_probe: fault 0x%08lX at %p %s\n", static_cast<unsigned long>(code),
                fault->ExceptionRecord->ExceptionAddress, in_box ? "inside show_message" : "outside show_message");
    report_start();
    if ((context->ContextFlags & CONTEXT_FLOATING_POINT) != CONTEXT_FLOATING_POINT) {
        std::printf("fpu_probe: the fault carries no x87 state\n");
    } else {
#ifdef _WIN64
        // FXSAVE layout: one tag bit per register, 1 for in use.
        const unsigned short control = context->FltSave.ControlWord;
        const bool all_empty = context->FltSave.TagWord == 0 && stack_top(context->FltSave.StatusWord) == 0;
        std::printf("fpu_probe: %-22s control 0x%04X status 0x%04X tag bits in use 0x%02X", "at the fault", control,
                    context->FltSave.StatusWord, context->FltSave.TagWord);
#else
        const unsigned short control = static_cast<unsigned short>(context->FloatSave.ControlWord);
        const bool all_empty = static_cast<unsigned short>(context->FloatSave.TagWord) == all_empty_tags &&
                               stack_top(static_cast<unsigned short>(context->FloatSave.StatusWord)) == 0;
        std::printf("fpu_probe: %-22s control 0x%04X status 0x%04X tag 0x%04X", "at the fault", control,
                    static_cast<unsigned short>(context->FloatSave.StatusWord),
                    static_cast<unsigned short>(context->FloatSave.TagWord));
#endif
        if (in_box) {
            verdict(same_control(control, initialised_control) && all_empty, initialised_expectation);
        } else {
            std::printf("\n");
        }
    }
    std::printf("fpu_probe: FAILED (fault)\n");
    std::fflush(stdout);
    TerminateProcess(GetCurrentProcess(), 2);
    return EXCEPTION_EXECUTE_HANDLER;
}

bool same_value(const long double& a, const long double& b)
{
    return std::memcmp(&a, &b, 10) == 0; // the 80 bits the unit stores
}

} // namespace

int WINAPI WinMain(HINSTANCE, HINSTANCE, LPSTR, int)
{
    control_at_start = read_control_word();
    at_start = read_words();
    write_expectations();

    SetUnhandledExceptionFilter(on_fault);
    cbt_hook = SetWindowsHookExA(WH_CBT, on_cbt, nullptr, GetCurrentThreadId());
    filter_hook = SetWindowsHookExA(WH_MSGFILTER, on_message_filter, nullptr, GetCurrentThreadId());

    // From here to the pops nothing but show_message runs, so no compiled
    // floating-point code meets the values on the stack.
    __asm__ volatile("fldt %0" : : "m"(pushed[0]) : "memory");
    __asm__ volatile("fldt %0" : : "m"(pushed[1]) : "memory");
    __asm__ volatile("fldt %0" : : "m"(pushed[2]) : "memory");
    before_box = read_words();

    in_box = true;
    show_message("x87 probe");
    in_box = false;

    const x87_words after = read_words();
    long double popped[3] = {};
    __asm__ volatile("fstpt %0" : "=m"(popped[2]) : : "memory");
    __asm__ volatile("fstpt %0" : "=m"(popped[1]) : : "memory");
    __asm__ volatile("fstpt %0" : "=m"(popped[0]) : : "memory");

    UnhookWindowsHookEx(filter_hook);
    UnhookWindowsHookEx(cbt_hook);

    report_start();
    report_box("box activated", box_activated);
    report_box("box message loop", box_loop);
    print_words("after the box", after);
    verdict(after.control == before_box.control && after.status == before_box.status && after.tag == before_box.tag,
            "the words from before the box");
    bool values_back = true;
    for (int i = 0; i < 3; ++i) {
        values_back = values_back && same_value(popped[i], pushed[i]);
    }
    std::printf("fpu_probe: %-22s %g %g %.17g", "popped after the box", static_cast<double>(popped[0]),
                static_cast<double>(popped[1]), static_cast<double>(popped[2]));
    verdict(values_back, "1.5 -2.25 3.1415926535897931 (all 80 bits)");
    std::printf("fpu_probe: %s\n", failures == 0 ? "all held" : "FAILED");
    std::fflush(stdout);
    return failures == 0 ? 0 : 1;
}
