// The object members of a parsed text that were given more than once, so that typed readers can refuse them.
//
// Each member is kept as one step (its own name) linked to the step of the object or array that holds it, and the
// steps of the containers on the way are made once per container, the first time a member given twice is found
// inside it. Whatever the depth and the length of the names on the way, the record takes memory in proportion to
// the text: no member carries its own copy of the path to it. A member's JSON pointer is spelled out only when asked
// for.
#pragma once

#include <cstddef>
#include <cstdint>
#include <iterator>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

namespace vlx::ipc {

class DuplicateMembers {
 public:
  // Walks the members in the order they were found, each as its JSON pointer ("/b/c/0/d").
  class iterator {
   public:
    using iterator_concept = std::input_iterator_tag;
    using iterator_category = std::input_iterator_tag;
    using value_type = std::string;
    using difference_type = std::ptrdiff_t;
    using reference = std::string;
    using pointer = void;

    iterator() = default;
    std::string operator*() const { return of_->pointer(at_); }
    iterator& operator++() {
      ++at_;
      return *this;
    }
    iterator operator++(int) {
      iterator was = *this;
      ++at_;
      return was;
    }
    bool operator==(const iterator& other) const { return at_ == other.at_; }

   private:
    friend class DuplicateMembers;
    iterator(const DuplicateMembers* of, std::size_t at) : of_(of), at_(at) {}
    const DuplicateMembers* of_ = nullptr;
    std::size_t at_ = 0;
  };

  [[nodiscard]] bool empty() const { return members_.empty(); }
  [[nodiscard]] std::size_t size() const { return members_.size(); }
  [[nodiscard]] iterator begin() const { return {this, 0}; }
  [[nodiscard]] iterator end() const { return {this, members_.size()}; }

  // The JSON pointer of the `i`th member found.
  [[nodiscard]] std::string pointer(std::size_t i) const;
  // Its own name, as given (not escaped).
  [[nodiscard]] const std::string& name(std::size_t i) const;
  // Whether the member at `pointer` was given twice.
  [[nodiscard]] bool contains(std::string_view pointer) const;
  // The first member found at `pointer` or anywhere below it ("" is the whole document).
  [[nodiscard]] std::optional<std::size_t> first_at_or_under(std::string_view pointer) const;

  // Used while parsing. A step names an object member or an array element inside the container named by `parent`
  // (kDocument for the outermost value); `add_member` records a member given twice.
  static constexpr std::uint32_t kDocument = UINT32_MAX;
  [[nodiscard]] std::uint32_t add_key_step(std::uint32_t parent, std::string key);
  [[nodiscard]] std::uint32_t add_index_step(std::uint32_t parent, std::size_t index);
  void add_member(std::uint32_t parent, std::string key);

 private:
  struct Step {
    std::uint32_t parent;
    bool is_index;
    std::size_t index;
    std::string key;
  };

  // Whether the path of step `leaf` begins with the tokens of `pointer` (all of them, when `whole`).
  [[nodiscard]] bool path_matches(std::uint32_t leaf, std::string_view pointer, bool whole) const;

  std::vector<Step> steps_;
  std::vector<std::uint32_t> members_;  // the step of each member given twice, in the order found
};

}  // namespace vlx::ipc
