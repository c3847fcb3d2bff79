#pragma once

#include <dov/kiv/bindings/Gil.hpp>

#include <pybind11/pybind11.h>

#include <atomic>
#include <cstddef>
#include <memory>
#include <typeinfo>
#include <utility>
#include <vector>

namespace dov::kiv::bindings {

// The object of a weak reference, or empty once it is gone (also while it is being freed, or
// once the collector found it garbage). Needs the interpreter lock.
inline pybind11::object referent(const pybind11::handle& reference) {
    PyObject* object = nullptr;
#if PY_VERSION_HEX >= 0x030D0000
    if (PyWeakref_GetRef(reference.ptr(), &object) < 0) {
        PyErr_Clear();
    }
#else
    object = PyWeakref_GetObject(reference.ptr());
    object = object != nullptr && object != Py_None && Py_REFCNT(object) > 0 ? Py_NewRef(object) : nullptr;
    PyErr_Clear();
#endif
    return pybind11::reinterpret_steal<pybind11::object>(object);
}

// A Python object that native code keeps for Python: a subscription's callable, a connection
// listener, a servant. Native code is invisible to Python's garbage collector, so the Python
// objects through which that native code is reached (its owners: the subscription and the
// subscriber of a callable, the client of a listener, the server of a servant) each hold a
// reference of their own, report it when the collector traverses them and drop it when the
// collector clears them or they go. A cycle through the kept object (a callable bound to an
// object that holds the subscription) is then collected like one of Python objects alone.
//
// The native copies hold no reference: they reach the object while an owner still holds it
// (get), and the last of them drops what the owners still hold, as the native side is done
// with it (NativeUse). The collector may give the interpreter lock up while it clears a cycle
// (an entity that goes waits for the middleware's threads without it), and a callback must
// not then run on objects already cleared: each owner also holds a token, which is garbage
// exactly when every owner is, and whose weak reference the collector clears before it clears
// anything.
//
// An owner and the native side may drop the same references at once, on two threads: whoever
// takes a reference out of its place drops it, with the interpreter lock. References are taken
// and read with the lock held, so none is freed while it is read.
class KeptObject {
public:
    // `owners` references to `object`, one for each owner.
    KeptObject(const pybind11::object& object, std::size_t owners) : m_held(owners) {
        auto token = pybind11::reinterpret_steal<pybind11::object>(PySet_New(nullptr));
        if (!token) {
            throw pybind11::error_already_set();
        }
        m_token = pybind11::weakref(token);
        for (auto& held : m_held) {
            held.object.store(Py_NewRef(object.ptr()));
            held.token.store(Py_NewRef(token.ptr()));
        }
    }
    ~KeptObject() {
        dropAll();
        releaseWithGil(m_token);
    }
    KeptObject(const KeptObject&) = delete;
    KeptObject& operator=(const KeptObject&) = delete;

    // The object while an owner holds it and the collector has not found it garbage,
    // otherwise empty. Needs the interpreter lock.
    pybind11::object get() const {
        if (!referent(m_token)) {
            return pybind11::object();
        }
        for (const auto& held : m_held) {
            if (PyObject* object = held.object.load()) {
                return pybind11::reinterpret_borrow<pybind11::object>(object);
            }
        }
        return pybind11::object();
    }

    bool held(std::size_t owner) const { return m_held[owner].object.load() != nullptr; }

    int traverse(std::size_t owner, visitproc visit, void* arg) const {
        PyObject* const object = m_held[owner].object.load();
        PyObject* const token = m_held[owner].token.load();
        Py_VISIT(object);
        Py_VISIT(token);
        return 0;
    }

    void drop(std::size_t owner) {
        decrefWithGil(m_held[owner].object.exchange(nullptr), m_held[owner].token.exchange(nullptr));
    }

    void dropAll() {
        for (std::size_t owner = 0; owner < m_held.size(); ++owner) {
            drop(owner);
        }
    }

private:
    struct Held {
        std::atomic<PyObject*> object{nullptr};
        std::atomic<PyObject*> token{nullptr};
    };

    // Drops references taken out of their places, on any thread: under the interpreter lock,
    // taken through the door when the thread does not hold it; leaked once the door lets the
    // thread in no more.
    static void decrefWithGil(PyObject* object, PyObject* token) {
        if ((object == nullptr && token == nullptr) || !interpreterAlive()) {
            return;
        }
        if (PyGILState_Check() != 0) {
            Py_XDECREF(object);
            Py_XDECREF(token);
            return;
        }
        InterpreterDoor::Pass pass;
        if (!pass) {
            return;
        }
        const PyGILState_STATE state = PyGILState_Ensure();
        pass.tookLock();
        Py_XDECREF(object);
        Py_XDECREF(token);
        PyGILState_Release(state);
    }

    std::vector<Held> m_held;
    pybind11::object m_token;
};

// What native code keeps of a kept object, in every copy of the callback it was given: once
// the last copy goes, so do the owners' references.
class NativeUse {
public:
    explicit NativeUse(std::shared_ptr<KeptObject> kept) : m_kept(std::move(kept)) {}
    ~NativeUse() { m_kept->dropAll(); }
    NativeUse(const NativeUse&) = delete;
    NativeUse& operator=(const NativeUse&) = delete;

    const KeptObject& kept() const { return *m_kept; }

private:
    std::shared_ptr<KeptObject> m_kept;
};

// The parts of kept objects that one owner holds, listed and read with the interpreter lock
// held (or as the owner goes).
class KeptObjects {
public:
    KeptObjects() = default;
    ~KeptObjects() { clear(); }
    KeptObjects(const KeptObjects&) = delete;
    KeptObjects& operator=(const KeptObjects&) = delete;
    KeptObjects(KeptObjects&& other) noexcept : m_kept(std::exchange(other.m_kept, {})) {}

    // Takes the owner's part `owner` of `kept`, and lets go of the entries that native code
    // and the owner are done with.
    void add(std::shared_ptr<KeptObject> kept, std::size_t owner) {
        std::vector<Entry> left;
        left.reserve(m_kept.size() + 1);
        for (auto& entry : m_kept) {
            if (entry.kept->held(entry.owner)) {
                left.push_back(std::move(entry));
            }
        }
        left.push_back(Entry{std::move(kept), owner});
        m_kept.swap(left);
    }

    int traverse(visitproc visit, void* arg) const {
        for (const auto& entry : m_kept) {
            if (const int visited = entry.kept->traverse(entry.owner, visit, arg)) {
                return visited;
            }
        }
        return 0;
    }

    // Drops the owner's references: the collector clears the owner, or the owner's way to the
    // native code ends.
    void clear() {
        for (auto& entry : m_kept) {
            entry.kept->drop(entry.owner);
        }
    }

    // Lets go of the entries without dropping the references, which stay with the native code
    // that may go on using them for owners of its own.
    void leave() { m_kept.clear(); }

private:
    struct Entry {
        std::shared_ptr<KeptObject> kept;
        std::size_t owner;
    };

    std::vector<Entry> m_kept;
};

// A native object that holds the references of its Python object (KeptObjects): what the
// collector reaches through that object.
class KeepsPythonObjects {
public:
    virtual KeptObjects& keptObjects() = 0;

protected:
    KeepsPythonObjects() = default;
    KeepsPythonObjects(const KeepsPythonObjects&) = default;
    KeepsPythonObjects& operator=(const KeepsPythonObjects&) = default;
    ~KeepsPythonObjects() = default;
};

namespace detail {

// The value and holder of class C of a Python object, once the object is made: the collector
// may meet an object between its allocation and the making of its native value.
template <typename C>
pybind11::detail::value_and_holder madeValue(PyObject* self) {
    namespace pyd = pybind11::detail;
    auto* instance = reinterpret_cast<pyd::instance*>(self);
    if (!instance->simple_layout && instance->nonsimple.values_and_holders == nullptr) {
        return {};
    }
    pyd::value_and_holder value = instance->get_value_and_holder(pyd::get_type_info(typeid(C)), false);
    if (!value || !value.holder_constructed()) {
        return {};
    }
    return value;
}

// What pybind11::keep_alive ties to the object: references of the binding layer's own, which
// the collector does not see otherwise.
inline int traversePatients(PyObject* self, visitproc visit, void* arg) {
    auto* instance = reinterpret_cast<pybind11::detail::instance*>(self);
    if (!instance->has_patients) {
        return 0;
    }
    auto& patients = pybind11::detail::get_internals().patients;
    if (auto found = patients.find(self); found != patients.end()) {
        for (PyObject* patient : found->second) {
            Py_VISIT(patient);
        }
    }
    return 0;
}

inline void clearPatients(PyObject* self) {
    if (reinterpret_cast<pybind11::detail::instance*>(self)->has_patients) {
        pybind11::detail::clear_patients(self);
    }
}

} // namespace detail

// The kept references of the Python object of class C: those of its native value, when that
// keeps any.
template <typename C>
KeptObjects* keptByValue(PyObject* self) {
    const auto value = detail::madeValue<C>(self);
    auto* keeps = value ? dynamic_cast<KeepsPythonObjects*>(value.template value_ptr<C>()) : nullptr;
    return keeps != nullptr ? &keeps->keptObjects() : nullptr;
}

// The kept references of the Python object of a class that keeps none of its own (only what
// pybind11::keep_alive ties to it).
inline KeptObjects* keepsNone(PyObject*) { return nullptr; }

// The type set-up of a Python class whose objects take part in Python's garbage collection:
// they report, and drop when cleared, the references that `kept` finds for them and what
// pybind11::keep_alive ties to them. The collector runs with the interpreter lock held on
// whichever thread collects; clearing only drops references, and what goes with them gives
// the lock up while it waits for the middleware's threads, as every entity that goes does.
template <KeptObjects* (*kept)(PyObject*)>
pybind11::custom_type_setup collectable() {
    return pybind11::custom_type_setup([](PyHeapTypeObject* heapType) {
        PyTypeObject* type = &heapType->ht_type;
        type->tp_flags |= Py_TPFLAGS_HAVE_GC;
        type->tp_traverse = [](PyObject* self, visitproc visit, void* arg) -> int {
            Py_VISIT(Py_TYPE(self));
            if (const KeptObjects* objects = kept(self)) {
                if (const int visited = objects->traverse(visit, arg)) {
                    return visited;
                }
            }
            return detail::traversePatients(self, visit, arg);
        };
        type->tp_clear = [](PyObject* self) -> int {
            if (KeptObjects* objects = kept(self)) {
                objects->clear();
            }
            detail::clearPatients(self);
            return 0;
        };
    });
}

} // namespace dov::kiv::bindings
