#pragma once

#include <kiv/zpb/detail/binding/MessageBytes.hpp>
#include <kiv/zpb/detail/binding/NoopDeleter.hpp>
#include <kiv/ps/detail/ExactCopy.hpp>
#include <kiv/zpb/detail/ps/ZpbDataEntity.hpp>

#include <memory>
#include <string>
#include <tuple>

namespace dov::kiv::zpb::detail::ps {

// The getter and setter of one member of structure T, as pointers to T's virtual accessors,
// so that copying goes through overriding accessors and foreign implementations alike.
template <typename Getter, typename Setter>
struct MemberAccessors {
    Getter get;
    Setter set;
};

template <typename Getter, typename Setter>
constexpr MemberAccessors<Getter, Setter> memberAccessors(Getter get, Setter set) {
    return {get, set};
}

// The behaviour every zpb entity class shares: an entity of structure T whose members live in
// one protobuf message of type Message. Impl is the entity class itself; it provides the
// accessors and `static constexpr auto members()`, a tuple of MemberAccessors of T in
// interface order, which drives copy and clone.
//
// The message is held by shared pointer: owned by a new entity, not owned by a view of a
// message that lives elsewhere, shared with the parent's message by a nested child.
template <typename T, typename Message, typename Impl>
class ZpbDataEntityImpl : public virtual T,
                          public virtual ZpbDataEntity<T>,
                          public dov::kiv::ps::detail::ExactCopy<T> {
public:
    using MessageType = Message;

    ~ZpbDataEntityImpl() override = default;

    std::unique_ptr<T> clone() const override {
        auto cloned = std::make_unique<Impl>();
        cloned->copy(*this);
        return cloned;
    }

    // A copy of the message, members not set included.
    std::unique_ptr<T> exactCopy() const override {
        auto copied = std::make_unique<Impl>();
        copied->protobufMessage() = *message;
        return copied;
    }

    bool keyEquals(const T&) const override { return false; }

    std::unique_ptr<T> cloneKey() const override { return std::make_unique<Impl>(); }

    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& out) const override { return binding::serializeMessage(*message, out); }

    bool toByteArray(std::string& out) const override { return binding::serializeMessage(*message, out); }

    bool fromByteArray(const std::string& bytes) override {
        return ZpbDataEntityImpl::fromByteArray(bytes.data(), bytes.size());
    }

    bool fromByteArray(const void* data, std::size_t size) override {
        releaseArrayViews();
        return binding::parseMessage(*message, data, size);
    }

    // Hands the buffers of array members that views still show over to those views, before
    // the message is refilled; entities with array members or children override it.
    virtual void releaseArrayViews() {}

    void copy(const T& other) override {
        std::apply([this, &other](const auto&... member) { (copyMember(other, member), ...); }, Impl::members());
    }

    // The message itself, for binding code that reads or fills it directly.
    Message& protobufMessage() { return *message; }
    const Message& protobufMessage() const { return *message; }
    Message* getProtoMessage() const { return message.get(); }
    const std::shared_ptr<Message>& sharedProtobufMessage() const { return message; }

protected:
    // An owning entity over a new, empty message on the heap.
    ZpbDataEntityImpl() : message(new Message()) {}

    // A view of a message owned elsewhere, which must outlive the entity.
    explicit ZpbDataEntityImpl(Message* viewed) : message(viewed, binding::NoopDeleter<Message*>()) {}

    // An entity over a message whose ownership it shares.
    explicit ZpbDataEntityImpl(std::shared_ptr<Message> shared) : message(std::move(shared)) {}

    ZpbDataEntityImpl(const ZpbDataEntityImpl&) = delete;
    ZpbDataEntityImpl& operator=(const ZpbDataEntityImpl&) = delete;

    std::shared_ptr<Message> message;

private:
    // One member at a time, so that a value read from the source (a nested child) is released
    // as soon as it has been copied.
    template <typename Member>
    void copyMember(const T& other, const Member& member) {
        T& self = *this;
        (self.*(member.set))((other.*(member.get))());
    }
};

} // namespace dov::kiv::zpb::detail::ps
