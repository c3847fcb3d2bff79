/*
 * Supplies the entity types the queue tests send through the engines: Reading without a key and
 * Track keyed by id. Each has an implementation that stores its values and a foreign one that
 * fulfils the same interface with fixed answers, used to provoke the refusal of unsupported
 * classes. Code that copies between entities goes through the interface's getters and setters.
 */
#pragma once

#include <dov/kiv/ps/DataEntity.hpp>

#include <memory>

namespace queue_test {

// A keyless topic type, as every interface topic is: no key members, no two samples equal.
class Reading : public dov::kiv::ps::DataEntity<Reading> {
public:
    virtual int getValue() const = 0;
    virtual void setValue(int value) = 0;
};

class ReadingImpl : public virtual Reading {
public:
    ReadingImpl() = default;
    explicit ReadingImpl(int value) : value(value) {}
    // A copy constructor has to initialise the virtual bases itself. They are default-built here,
    // so the value is all that is carried over.
    ReadingImpl(const ReadingImpl& other) : dov::kiv::ps::DataEntityBase(), Reading(), value(other.value) {}

    int getValue() const override { return value; }
    void setValue(int newValue) override { value = newValue; }
    std::unique_ptr<Reading> clone() const override { return std::make_unique<ReadingImpl>(*this); }
    // False even when compared with itself, which fits a type without a key.
    bool keyEquals(const Reading&) const override { return false; }
    // There is no key to keep, so the result is a default entity with value 0 rather than a copy
    // of this one.
    std::unique_ptr<Reading> cloneKey() const override { return std::make_unique<ReadingImpl>(); }
    bool hasKey() const override { return false; }
    // Reads through the interface, so the source may be any implementation of Reading.
    void copy(const Reading& other) { setValue(other.getValue()); }

private:
    int value = 0;
};

// An implementation of Reading that is not the binding's class.
class ForeignReading : public virtual Reading {
public:
    int getValue() const override { return 0; }
    void setValue(int) override {}
    std::unique_ptr<Reading> clone() const override { return std::make_unique<ForeignReading>(); }
    bool keyEquals(const Reading&) const override { return false; }
    std::unique_ptr<Reading> cloneKey() const override { return std::make_unique<ForeignReading>(); }
    bool hasKey() const override { return false; }
};

// A keyed topic type, so that the per-instance paths are exercised: `id` is the key.
class Track : public dov::kiv::ps::DataEntity<Track> {
public:
    virtual int getId() const = 0;
    virtual void setId(int id) = 0;
    virtual int getValue() const = 0;
    virtual void setValue(int value) = 0;
};

class TrackImpl : public virtual Track {
public:
    TrackImpl() = default;
    TrackImpl(int id, int value) : id(id), value(value) {}
    // As in ReadingImpl, the bases are built afresh and only the own fields are copied.
    TrackImpl(const TrackImpl& other) : dov::kiv::ps::DataEntityBase(), Track(), id(other.id), value(other.value) {}

    int getId() const override { return id; }
    void setId(int newId) override { id = newId; }
    int getValue() const override { return value; }
    void setValue(int newValue) override { value = newValue; }
    std::unique_ptr<Track> clone() const override { return std::make_unique<TrackImpl>(*this); }
    // The value plays no part: TrackImpl(1, 0) equals the key of TrackImpl(1, 10).
    bool keyEquals(const Track& other) const override { return id == other.getId(); }
    // Keeps the id and resets the value, so a track of id 1 and value 10 gives one of id 1 and
    // value 0.
    std::unique_ptr<Track> cloneKey() const override { return std::make_unique<TrackImpl>(id, 0); }
    bool hasKey() const override { return true; }
    // Takes over the key as well as the value, so the target may end up as a different instance.
    void copy(const Track& other) {
        setId(other.getId());
        setValue(other.getValue());
    }

private:
    int id = 0;
    int value = 0;
};

// Ignores its setters and always answers 0. Because its key equals that of a track with id 0, a
// test can show that it is refused for its class even when the key would match.
class ForeignTrack : public virtual Track {
public:
    int getId() const override { return 0; }
    void setId(int) override {}
    int getValue() const override { return 0; }
    void setValue(int) override {}
    std::unique_ptr<Track> clone() const override { return std::make_unique<ForeignTrack>(); }
    bool keyEquals(const Track& other) const override { return other.getId() == 0; }
    std::unique_ptr<Track> cloneKey() const override { return std::make_unique<ForeignTrack>(); }
    bool hasKey() const override { return true; }
};

} // namespace queue_test
