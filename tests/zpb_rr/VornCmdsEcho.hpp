/*
 * Turns two lists of commands into a servant that answers at once, a servant that answers from
 * another thread, and a table of calls with their expected replies. Each list is a macro that
 * applies another macro to its rows, so the servants and the table cover the same commands. An
 * argument is reduced to text by an overload of describe, in the servant from what arrived and in
 * the table from what will be sent, and defaultAnswer joins that text to the command name for
 * both. With that answer, a reply matches the table only if the members describe reads came
 * through unchanged.
 */
#pragma once

// Servants that answer every VornCmds command with its name and what they read of its
// argument, and the table of the thirty commands with the answers to expect.

#include <vornif/AsyncVornCmds.hpp>
#include <vornif/VornCmds.hpp>
#include <vornif/VornCmdsAsync.hpp>
#include <vornif/VornCmdsSync.hpp>
#include <vornif/zpb/ApplyParamsArgsImpl.hpp>
#include <vornif/zpb/BlockArgsImpl.hpp>
#include <vornif/zpb/InjectDisturbanceArgsImpl.hpp>
#include <vornif/zpb/RecordTelemArgsImpl.hpp>
#include <vornif/zpb/StartGuidingArgsImpl.hpp>
#include <vorntypes/zpb/CentOptImpl.hpp>
#include <vorntypes/zpb/InterfaceControlArgsImpl.hpp>
#include <vorntypes/zpb/RefPosImpl.hpp>
#include <vorntypes/zpb/VornModeImpl.hpp>

#include <AnswerThread.hpp>
#include <VorntypesArguments.hpp>

#include <boost/thread/future.hpp>

#include <exception>
#include <functional>
#include <memory>
#include <sstream>
#include <stdexcept>
#include <string>
#include <vector>

namespace vorn::test {

// The overloads are chosen at compile time from the argument's static type, which lets one macro
// body serve every row. They read only one or two members, so a change in another member does not
// show in the answer. They dereference the pointer unchecked and need a non-null argument.
inline std::string describe(const std::shared_ptr<vorntypes::CentOpt>& a) { return std::to_string(a->getOptions()); }
inline std::string describe(const std::shared_ptr<vorntypes::RefPos>& a) { return std::to_string(a->getCentBoxHeight()); }
inline std::string describe(const std::shared_ptr<vorntypes::VornMode>& a) {
    return std::to_string(a->getControlMode()) + "/" + std::to_string(a->getActiveCameraFs());
}
inline std::string describe(const std::shared_ptr<vorntypes::InterfaceControlArgs>& a) {
    return std::to_string(a->getSystem()) + "/" + std::to_string(a->getDirection());
}
// The mark is added only when force is set: camera 4 with force gives "4!", without it "4".
inline std::string describe(const std::shared_ptr<vornif::StartGuidingArgs>& a) {
    return std::to_string(a->getCamera()) + (a->getForce() ? "!" : "");
}
// Gives the number of values and not the values: "blockA" with 1, 2 and 3 becomes "blockA#3".
inline std::string describe(const std::shared_ptr<vornif::BlockArgs>& a) {
    return a->getBlockName() + "#" + std::to_string(a->getValues().size());
}
inline std::string describe(const std::shared_ptr<vornif::ApplyParamsArgs>& a) { return a->getTarget(); }
// std::to_string prints a double with six decimals, so a start time of 12.5 reads "12.500000".
inline std::string describe(const std::shared_ptr<vornif::InjectDisturbanceArgs>& a) {
    return std::to_string(a->getStartTimeTAI());
}
inline std::string describe(const std::shared_ptr<vornif::RecordTelemArgs>& a) {
    return std::to_string(a->getEndTimeTAI());
}
inline std::string describe(const std::string& a) { return a; }
inline std::string describe(double a) { return std::to_string(a); }
// Without this overload a Camera would convert to double and 6 would read "6.000000" instead of
// "6".
inline std::string describe(vorntypes::Camera a) { return std::to_string(a); }

// Arguments with every member set, so that the requests pass the server's parse.
struct Arguments : zpb_commands::VorntypesArguments {
    std::shared_ptr<vorntypes::InterfaceControlArgs> telIf;
    std::shared_ptr<vornif::StartGuidingArgs> guiding;
    std::shared_ptr<vornif::BlockArgs> block;
    std::shared_ptr<vornif::ApplyParamsArgs> params;
    std::shared_ptr<vornif::InjectDisturbanceArgs> disturbance;
    std::shared_ptr<vornif::RecordTelemArgs> recording;

    // Each object is filled through its concrete type and then stored as a pointer to the
    // interface. The members opt, ref and mode that the table also uses are not set here; they
    // come from the base.
    Arguments() {
        auto t = std::make_shared<vorntypes::zpb::InterfaceControlArgsImpl>();
        t->setSystem(static_cast<vorntypes::TelescopeSystem>(5));
        t->setDirection(static_cast<vorntypes::DataFlow>(1));
        telIf = t;
        auto g = std::make_shared<vornif::zpb::StartGuidingArgsImpl>();
        g->setCamera(static_cast<vorntypes::Camera>(4));
        g->setForce(true);
        guiding = g;
        auto b = std::make_shared<vornif::zpb::BlockArgsImpl>();
        b->setBlockName("blockA");
        b->setValues(dov::kiv::shared_vector<const uint32_t>{1u, 2u, 3u});
        block = b;
        auto p = std::make_shared<vornif::zpb::ApplyParamsArgsImpl>();
        p->setTarget("taskP");
        // Set even though it is false: the member has to be present, whatever its value.
        p->setReset(false);
        params = p;
        auto d = std::make_shared<vornif::zpb::InjectDisturbanceArgsImpl>();
        d->setInjectionPoint(static_cast<vornif::DisturbanceInjectionInterface>(1));
        d->setStartTimeTAI(12.5);
        disturbance = d;
        auto rec = std::make_shared<vornif::zpb::RecordTelemArgsImpl>();
        rec->setRecordingPoint(static_cast<vornif::TelemExtractionInterface>(0));
        rec->setStartTimeTAI(1.0);
        // The one member of this object that describe reads, as "99.250000".
        rec->setEndTimeTAI(99.25);
        recording = rec;
    }
};

// Generates the thirty answers from one function of (command, argument text).
#define VORN_ECHO_COMMANDS(X)                                                                                  \
    X(SetCOpt, const std::shared_ptr<vorntypes::CentOpt>& a, a)                                                \
    X(SetCRef, const std::shared_ptr<vorntypes::RefPos>& a, a)                                                 \
    X(Handover, const std::shared_ptr<vorntypes::VornMode>& a, a)                                              \
    X(GetConfig, const std::string& a, a)                                                                      \
    X(AddLog, const std::string& a, a)                                                                         \
    X(StartGuiding, const std::shared_ptr<vornif::StartGuidingArgs>& a, a)                                     \
    X(EnableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>& a, a)                               \
    X(DisableTelIF, const std::shared_ptr<vorntypes::InterfaceControlArgs>& a, a)                              \
    X(SetTelTipTiltSource, vorntypes::Camera a, a)                                                             \
    X(SetSwitchBlock, const std::shared_ptr<vornif::BlockArgs>& a, a)                                          \
    X(GetSwitchBlock, const std::string& a, a)                                                                 \
    X(EnableCoProcessingTask, const std::string& a, a)                                                         \
    X(DisableCoProcessingTask, const std::string& a, a)                                                        \
    X(ResetCoProcessingTask, const std::string& a, a)                                                          \
    X(ApplyParamsToCoProcessingTask, const std::shared_ptr<vornif::ApplyParamsArgs>& a, a)                     \
    X(InjectDisturbance, const std::shared_ptr<vornif::InjectDisturbanceArgs>& a, a)                           \
    X(StopDisturbanceInjection, double a, a)                                                                   \
    X(RecordTelemetry, const std::shared_ptr<vornif::RecordTelemArgs>& a, a)                                   \
    X(StopTelemetryRecording, double a, a)

// The eleven commands without an argument, next to the nineteen above. A command added to either
// list reaches both servants and the table; one with an argument also needs its own VORN_ARG_OF_
// macro below.
#define VORN_PLAIN_COMMANDS(X)                                                                                 \
    X(GetCRef) X(GetCOpt) X(Ping) X(DisableTRSMonitoring) X(EnableTRSMonitoring) X(GetCommInterfaces)          \
    X(StopGuiding) X(EnableGPCentering) X(DisableGPCentering) X(EnableM1Offload) X(DisableM1Offload)

// A synchronous servant; `answer` decides each reply (and may throw).
class EchoServant : public vornif::VornCmds {
public:
    using Answer = std::function<std::string(const std::string& command, const std::string& argument)>;
    // An empty function is accepted here but throws std::bad_function_call at the first command.
    explicit EchoServant(Answer answer = defaultAnswer) : m_answer(std::move(answer)) {}

    // Static, so that the other servant and the table build their text with the same code.
    // SetTelTipTiltSource with "6" gives "SetTelTipTiltSource(6)".
    static std::string defaultAnswer(const std::string& command, const std::string& argument) {
        return command + "(" + argument + ")";
    }

// The param column carries type and name for the signature, the arg column the bare name for the
// call. The row for StopDisturbanceInjection becomes a method taking double a that passes
// describe(a) on. Because of override, a row that does not match the interface fails to compile.
#define VORN_ECHO_SYNC(name, param, arg) \
    std::string name(param) override { return m_answer(#name, describe(arg)); }
    VORN_ECHO_COMMANDS(VORN_ECHO_SYNC)
#undef VORN_ECHO_SYNC
#define VORN_PLAIN_SYNC(name) \
    std::string name() override { return m_answer(#name, ""); }
    VORN_PLAIN_COMMANDS(VORN_PLAIN_SYNC)
#undef VORN_PLAIN_SYNC

private:
    // Called by every command method without a catch, so what it throws leaves the method as it
    // is.
    Answer m_answer;
};

// An asynchronous servant that answers from another thread, reading the argument there,
// after the dispatcher has returned.
class LaterEchoServant : public vornif::AsyncVornCmds {
public:
    // The argument is taken by value, so A is deduced without the reference of the caller's
    // parameter. The copy is what keeps a string or a shared object alive until the other thread
    // reads it. The name is kept as a bare pointer, which works because the macros pass string
    // literals; a pointer into a temporary string would dangle.
    template <typename A>
    boost::future<std::string> later(const char* name, A argument) {
        return m_answers.answer([name, argument] { return EchoServant::defaultAnswer(name, describe(argument)); });
    }

#define VORN_ECHO_ASYNC(name, param, arg) \
    boost::future<std::string> name(param) override { return later(#name, arg); }
    VORN_ECHO_COMMANDS(VORN_ECHO_ASYNC)
#undef VORN_ECHO_ASYNC
#define VORN_PLAIN_ASYNC(name) \
    boost::future<std::string> name() override { return later(#name, std::string()); }
    VORN_PLAIN_COMMANDS(VORN_PLAIN_ASYNC)
#undef VORN_PLAIN_ASYNC

private:
    zpb_commands::AnswerThread m_answers;
};

// One command as both client forms issue it, with the answer an echo servant gives.
struct Command {
    std::string name;
    // Each callable holds what it needs and can be called repeatedly, on any client of its type.
    std::function<boost::future<std::string>(vornif::VornCmdsAsync&)> callAsync;
    std::function<std::string(vornif::VornCmdsSync&)> callSync;
    std::string expected;
};

// Lists the commands with an argument first, then the plain ones, each in the order of its macro.
// The expected text is fixed when the table is built, while the callables share the objects args
// points to. Changing such an object afterwards would change what is sent but not what is
// expected.
inline std::vector<Command> allCommands(const Arguments& args) {
    std::vector<Command> commands;
// The table finds these by pasting the command's name onto VORN_ARG_OF_, so the ending must match
// the list's spelling exactly. A command without one leaves an undeclared name and fails to
// compile.
#define VORN_ARG_OF_SetCOpt args.opt
#define VORN_ARG_OF_SetCRef args.ref
#define VORN_ARG_OF_Handover args.mode
#define VORN_ARG_OF_GetConfig std::string("cfgKey")
#define VORN_ARG_OF_AddLog std::string("a log line")
#define VORN_ARG_OF_StartGuiding args.guiding
#define VORN_ARG_OF_EnableTelIF args.telIf
#define VORN_ARG_OF_DisableTelIF args.telIf
// The cast gives the Camera type that the method takes and that selects the matching describe
// overload.
#define VORN_ARG_OF_SetTelTipTiltSource static_cast<vorntypes::Camera>(6)
#define VORN_ARG_OF_SetSwitchBlock args.block
#define VORN_ARG_OF_GetSwitchBlock std::string("")
#define VORN_ARG_OF_EnableCoProcessingTask std::string("t1")
#define VORN_ARG_OF_DisableCoProcessingTask std::string("t2")
#define VORN_ARG_OF_ResetCoProcessingTask std::string("t3")
#define VORN_ARG_OF_ApplyParamsToCoProcessingTask args.params
#define VORN_ARG_OF_InjectDisturbance args.disturbance
#define VORN_ARG_OF_StopDisturbanceInjection 0.0
#define VORN_ARG_OF_RecordTelemetry args.recording
// Expected back as "StopTelemetryRecording(7.750000)".
#define VORN_ARG_OF_StopTelemetryRecording 7.75
// The argument macro is expanded three times: in each callable, where it is evaluated at every
// call, and once for the expected text. Where it names args, the [=] capture copies the whole
// Arguments object and not the reference, so the table may outlive the args passed in. The param
// and arg columns are not used here.
#define VORN_COMMAND_WITH(name, param, arg)                                                                    \
    commands.push_back({#name, [=](vornif::VornCmdsAsync& c) { return c.name(VORN_ARG_OF_##name); },          \
                        [=](vornif::VornCmdsSync& c) { return c.name(VORN_ARG_OF_##name); },                  \
                        EchoServant::defaultAnswer(#name, describe(VORN_ARG_OF_##name))});
    VORN_ECHO_COMMANDS(VORN_COMMAND_WITH)
#undef VORN_COMMAND_WITH
#define VORN_COMMAND_PLAIN(name)                                                                               \
    commands.push_back({#name, [](vornif::VornCmdsAsync& c) { return c.name(); },                             \
                        [](vornif::VornCmdsSync& c) { return c.name(); }, EchoServant::defaultAnswer(#name, "")});
    VORN_PLAIN_COMMANDS(VORN_COMMAND_PLAIN)
#undef VORN_COMMAND_PLAIN
    return commands;
}

} // namespace vorn::test
