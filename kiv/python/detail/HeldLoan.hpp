#pragma once

// The untyped half of a loan as Python holds it (kiv/python/TopicFamily.hpp). Compiled once,
// in kiv-python-core.

#include <kiv/python/detail/Export.hpp>

#include <memory>

namespace dov::kiv::python::detail {

// A reader's loan of one sample, open while this lives. Giving it back takes the lock of the
// reader that lent it, which a delivering thread may hold while it waits for the interpreter
// lock to call into Python: it is given back without the interpreter lock, and what the
// reader raises then goes with the loan, since nobody is left to tell.
class KIV_PYTHON_CORE HeldLoan {
public:
    // Gives `loan` back.
    using GiveBack = void (*)(void* loan);

    HeldLoan(std::shared_ptr<void> loan, GiveBack giveBack);
    ~HeldLoan();
    HeldLoan(const HeldLoan&) = delete;
    HeldLoan& operator=(const HeldLoan&) = delete;

    // The loan of `held`; IllegalStateException once Python has closed it (nullptr).
    static void* loan(const HeldLoan* held);

private:
    std::shared_ptr<void> m_loan;
    GiveBack m_giveBack;
};

} // namespace dov::kiv::python::detail
