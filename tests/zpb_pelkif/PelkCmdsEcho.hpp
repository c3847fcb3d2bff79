/*
 * Provides echo servants for the PelkCmds interface and a matching table of calls. Two macro lists
 * name the commands, and both servants and the table are generated from them, so a command added
 * to a list appears in all three. A servant turns its argument into text with describe and joins
 * it to the command name in defaultAnswer. The table computes its expected answers with the same
 * two functions, so a change of format affects both sides alike. EchoServant answers within the
 * call, while LaterEchoServant returns a future that its answer thread completes.
 */
#pragma once

// Servants that answer every PelkCmds command with its name and what they read of its
// argument, and the table of the twelve commands with the answers to expect.

#include <pelkif/AsyncPelkCmds.hpp>
#include <pelkif/PelkCmds.hpp>
#include <pelkif/PelkCmdsAsync.hpp>
#include <pelkif/PelkCmdsSync.hpp>
#include <vorntypes/zpb/CentOptImpl.hpp>
#include <vorntypes/zpb/RefPosImpl.hpp>
#include <vorntypes/zpb/VornModeImpl.hpp>

#include <AnswerThread.hpp>
#include <VorntypesArguments.hpp>

#include <boost/thread/future.hpp>

#include <cstdint>
#include <exception>
#include <functional>
#include <memory>
#include <string>
#include <vector>

namespace pelk::test {

// The threshold is not part of the text, so a wrong threshold would go unnoticed by tests that
// rely on this answer.
inline std::string describe(const std::shared_ptr<vorntypes::CentOpt>& a) {
    return std::to_string(a->getOptions()) + "/" + std::to_string(a->getNumBrightestPixels());
}
// Only the first and last of the values that make up the position and box are shown.
inline std::string describe(const std::shared_ptr<vorntypes::RefPos>& a) {
    return std::to_string(a->getRefPosX()) + "/" + std::to_string(a->getCentBoxHeight());
}
// Both enumerators appear as their numbers.
inline std::string describe(const std::shared_ptr<vorntypes::VornMode>& a) {
    return std::to_string(a->getControlMode()) + "/" + std::to_string(a->getActiveCameraFs());
}
// Gives the plain number the same interface as the structures, so the macros can call describe on
// any argument. 255 becomes "255".
inline std::string describe(uint8_t a) { return std::to_string(static_cast<unsigned>(a)); }

// Arguments with every member set, so that the requests pass the server's parse.
using Arguments = zpb_commands::VorntypesArguments;

// Each entry gives the command name, its parameter declaration and the expression that names the
// argument. A user passes in a macro with these three parameters; the parameter must be called a,
// as the third entry refers to it.
#define PELK_ECHO_COMMANDS(X)                                      \
    X(StartGuiding, uint8_t a, a)                                  \
    X(SetCRef, const std::shared_ptr<vorntypes::RefPos>& a, a)     \
    X(SetCOpt, const std::shared_ptr<vorntypes::CentOpt>& a, a)    \
    X(SetMode, const std::shared_ptr<vorntypes::VornMode>& a, a)

#define PELK_PLAIN_COMMANDS(X)                                                                         \
    X(Handover) X(GetCRef) X(GetCOpt) X(GetControlMode) X(GetActiveCameraFs) X(EnableGPCentering)     \
    X(DisableGPCentering) X(GetConfig)

// A synchronous servant; `answer` decides each reply (and may throw).
class EchoServant : public pelkif::PelkCmds {
public:
    using Answer = std::function<std::string(const std::string& command, const std::string& argument)>;
    // Without an argument the servant echoes. A test passes its own function to return other text
    // or to throw from within the command.
    explicit EchoServant(Answer answer = defaultAnswer) : m_answer(std::move(answer)) {}

    // For StartGuiding with 255 this gives "StartGuiding(255)", and for a command without argument
    // "Handover()".
    static std::string defaultAnswer(const std::string& command, const std::string& argument) {
        return command + "(" + argument + ")";
    }

#define PELK_ECHO_SYNC(name, param, arg) \
    std::string name(param) override { return m_answer(#name, describe(arg)); }
    // Expands to one override per listed command. As each is marked override, a signature that no
    // longer matches the interface stops the build.
    PELK_ECHO_COMMANDS(PELK_ECHO_SYNC)
#undef PELK_ECHO_SYNC
#define PELK_PLAIN_SYNC(name) \
    std::string name() override { return m_answer(#name, ""); }
    PELK_PLAIN_COMMANDS(PELK_PLAIN_SYNC)
#undef PELK_PLAIN_SYNC

private:
    Answer m_answer;
};

// An asynchronous servant that answers from another thread, reading the argument there,
// after the dispatcher has returned.
class LaterEchoServant : public pelkif::AsyncPelkCmds {
public:
    // The argument is taken by value, so for a structure the shared_ptr is copied and keeps the
    // object alive until the answer thread has read it. The name may stay a bare pointer because
    // the macros pass string literals, which live as long as the program.
    template <typename A>
    boost::future<std::string> later(const char* name, A argument) {
        return answerLater([name, argument] { return EchoServant::defaultAnswer(name, describe(argument)); });
    }

#define PELK_ECHO_ASYNC(name, param, arg) \
    boost::future<std::string> name(param) override { return later(#name, arg); }
    PELK_ECHO_COMMANDS(PELK_ECHO_ASYNC)
#undef PELK_ECHO_ASYNC
    boost::future<std::string> laterPlain(const char* name) {
        // Separate from later because there is no argument to describe; the text between the
        // brackets stays empty.
        return answerLater([name] { return EchoServant::defaultAnswer(name, ""); });
    }
#define PELK_PLAIN_ASYNC(name) \
    boost::future<std::string> name() override { return laterPlain(#name); }
    PELK_PLAIN_COMMANDS(PELK_PLAIN_ASYNC)
#undef PELK_PLAIN_ASYNC

protected:
    // Runs `answer` on the servant's answer thread.
    boost::future<std::string> answerLater(std::function<std::string()> answer) {
        // Available to derived servants, so that they can override a command and still answer from
        // the same thread.
        return m_answers.answer(std::move(answer));
    }
    // Fails with `failure` from the servant's answer thread.
    template <typename E>
    boost::future<std::string> failLater(E failure) {
        return m_answers.fail(std::move(failure));
    }

private:
    zpb_commands::AnswerThread m_answers;
};

// One command as both client forms issue it, with the answer an echo servant gives.
struct Command {
    // The two callables issue the same command with the same argument, so one expected text serves
    // both client forms.
    std::string name;
    std::function<boost::future<std::string>(pelkif::PelkCmdsAsync&)> callAsync;
    std::function<std::string(pelkif::PelkCmdsSync&)> callSync;
    std::string expected;
};

// Returns the four commands with an argument first and then the eight without. The lambdas capture
// by copy, which copies the whole Arguments object although it came in by reference, so the table
// may outlive the caller's object.
inline std::vector<Command> allCommands(const Arguments& args) {
    std::vector<Command> commands;
// The command list only knows its argument as a, which does not exist here. These names supply the
// real value: PELK_ARG_OF_ is pasted to the command name, so a new command with an argument needs
// its own line. 255 is the largest value the parameter can hold.
#define PELK_ARG_OF_StartGuiding static_cast<uint8_t>(255)
#define PELK_ARG_OF_SetCRef args.ref
#define PELK_ARG_OF_SetCOpt args.opt
#define PELK_ARG_OF_SetMode args.mode
#define PELK_COMMAND_WITH(name, param, arg)                                                            \
    commands.push_back({#name, [=](pelkif::PelkCmdsAsync& c) { return c.name(PELK_ARG_OF_##name); }, \
                        [=](pelkif::PelkCmdsSync& c) { return c.name(PELK_ARG_OF_##name); },         \
                        EchoServant::defaultAnswer(#name, describe(PELK_ARG_OF_##name))});
    // For StartGuiding this adds the name, two lambdas that call it with 255, and the expected
    // text "StartGuiding(255)".
    PELK_ECHO_COMMANDS(PELK_COMMAND_WITH)
#undef PELK_COMMAND_WITH
#define PELK_COMMAND_PLAIN(name)                                                                       \
    commands.push_back({#name, [](pelkif::PelkCmdsAsync& c) { return c.name(); },                    \
                        [](pelkif::PelkCmdsSync& c) { return c.name(); }, EchoServant::defaultAnswer(#name, "")});
    PELK_PLAIN_COMMANDS(PELK_COMMAND_PLAIN)
#undef PELK_COMMAND_PLAIN
    return commands;
}

} // namespace pelk::test
