#pragma once

#include <kiv/zpb/detail/ps/ZpbTypeHash.hpp>

#include <dov/kiv/ps/DataEntity.hpp>

#include <zmq.hpp>

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>

// A topic structure of one string member, with a zpb-style entity whose bytes are the text
// itself, so that the publisher's templates can be driven without any generated module, and
// serialisation failures can be provoked at will.
namespace sampletopic {

class Sample : public dov::kiv::ps::DataEntity<Sample> {
public:
    virtual std::string getText() const = 0;
    virtual void setText(const std::string& text) = 0;
};

class SampleImpl : public Sample {
public:
    std::string getText() const override { return text; }
    void setText(const std::string& value) override { text = value; }

    std::unique_ptr<Sample> clone() const override {
        auto cloned = std::make_unique<SampleImpl>();
        cloned->copy(*this);
        return cloned;
    }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<SampleImpl>(); }
    bool hasKey() const override { return false; }

    bool toByteArray(zmq::message_t& out) const {
        if (refuseSerialization) {
            return false;
        }
        out.rebuild(text.data(), text.size());
        return true;
    }
    void copy(const Sample& other) { text = other.getText(); }

    bool refuseSerialization = false;

private:
    std::string text;
};

// Another implementation of the same structure, as a second binding would provide.
class ForeignSample : public Sample {
public:
    std::string getText() const override { return "foreign"; }
    void setText(const std::string&) override {}
    std::unique_ptr<Sample> clone() const override { return std::make_unique<ForeignSample>(); }
    bool keyEquals(const Sample&) const override { return false; }
    std::unique_ptr<Sample> cloneKey() const override { return std::make_unique<ForeignSample>(); }
    bool hasKey() const override { return false; }
};

constexpr uint32_t SAMPLE_TYPE_HASH = 0x8badf00d;

} // namespace sampletopic

template <>
struct dov::kiv::zpb::detail::ps::ZpbTypeHash<sampletopic::Sample> {
    static constexpr uint32_t value = sampletopic::SAMPLE_TYPE_HASH;
};
