#include "kep/classes.h"

#include <algorithm>

namespace kep {

namespace {

std::u16string IndexOutOfBounds(int32_t index) {
  return u"List index out of bounds (" + IntToStr(index) + u")";
}

bool InBounds(int32_t index, size_t count) {
  return index >= 0 && static_cast<size_t>(index) < count;
}

char16_t FoldAsciiCase(char16_t c) {
  return c >= u'a' && c <= u'z' ? static_cast<char16_t>(c - u'a' + u'A') : c;
}

// The order of sorted string lists: ASCII letters compare without case, the
// rest by UTF-16 code unit. Returns <0, 0 or >0.
int CompareText(const std::u16string& a, const std::u16string& b) {
  const size_t common = std::min(a.size(), b.size());
  for (size_t i = 0; i < common; ++i) {
    const char16_t x = FoldAsciiCase(a[i]);
    const char16_t y = FoldAsciiCase(b[i]);
    if (x != y) return x < y ? -1 : 1;
  }
  if (a.size() == b.size()) return 0;
  return a.size() < b.size() ? -1 : 1;
}

bool TextLess(const std::u16string& a, const std::u16string& b) { return CompareText(a, b) < 0; }

}  // namespace

// ---- TComponent --------------------------------------------------------------

TComponent::TComponent(TComponent* AOwner) : owner_(AOwner) {
  if (owner_ == nullptr) return;
  owner_->components_.push_back(this);
  // Whatever is created inside a designed component is being designed too.
  if (owner_->state_.Contains(csDesigning)) state_.Include(csDesigning);
}

TComponent::~TComponent() {
  SetStateOfTree(csDestroying, true);
  // Each owned component leaves components_ in its own destructor.
  while (!components_.empty()) delete components_.back();
  if (owner_ == nullptr) return;
  std::erase(owner_->components_, this);
}

void TComponent::SetDesigning(bool designing) { SetStateOfTree(csDesigning, designing); }

TComponent* TComponent::Components(int32_t index) const {
  if (!InBounds(index, components_.size())) throw EListError(IndexOutOfBounds(index));
  return components_[static_cast<size_t>(index)];
}

void TComponent::SetComponentState(TComponentStateElement element, bool on) {
  if (on) {
    state_.Include(element);
  } else {
    state_.Exclude(element);
  }
}

void TComponent::SetStateOfTree(TComponentStateElement element, bool on) {
  SetComponentState(element, on);
  for (TComponent* owned : components_) owned->SetStateOfTree(element, on);
}

// ---- TList -------------------------------------------------------------------

int32_t TList::Add(void* item) {
  items_.push_back(item);
  return Count() - 1;
}

void TList::Insert(int32_t index, void* item) {
  if (!InBounds(index, items_.size() + 1)) throw EListError(IndexOutOfBounds(index));
  items_.insert(items_.begin() + index, item);
}

void TList::Delete(int32_t index) {
  if (!InBounds(index, items_.size())) throw EListError(IndexOutOfBounds(index));
  items_.erase(items_.begin() + index);
}

int32_t TList::Remove(void* item) {
  const int32_t index = IndexOf(item);
  if (index >= 0) Delete(index);
  return index;
}

int32_t TList::IndexOf(void* item) const {
  const auto found = std::find(items_.begin(), items_.end(), item);
  return found == items_.end() ? -1 : static_cast<int32_t>(found - items_.begin());
}

void* TList::Items(int32_t index) const {
  if (!InBounds(index, items_.size())) throw EListError(IndexOutOfBounds(index));
  return items_[static_cast<size_t>(index)];
}

void TList::SetItems(int32_t index, void* item) {
  if (!InBounds(index, items_.size())) throw EListError(IndexOutOfBounds(index));
  items_[static_cast<size_t>(index)] = item;
}

// ---- TStrings ----------------------------------------------------------------

int32_t TStrings::IndexOf(const std::u16string& S) const {
  for (int32_t i = 0; i < Count(); ++i) {
    if (CompareText(Strings(i), S) == 0) return i;
  }
  return -1;
}

std::u16string TStrings::Text() const {
  std::u16string text;
  for (int32_t i = 0; i < Count(); ++i) text += Strings(i) + u"\r\n";
  return text;
}

// ---- TStringList -------------------------------------------------------------

int32_t TStringList::Add(const std::u16string& S) {
  if (!sorted_) {
    items_.push_back(S);
    return Count() - 1;
  }
  int32_t index = 0;
  if (Find(S, index)) {
    if (duplicates_ == dupIgnore) return index;
    if (duplicates_ == dupError) throw EStringListError(u"Duplicates not allowed");
  }
  items_.insert(items_.begin() + index, S);
  return index;
}

std::u16string TStringList::Strings(int32_t index) const {
  if (!InBounds(index, items_.size())) throw EStringListError(IndexOutOfBounds(index));
  return items_[static_cast<size_t>(index)];
}

void TStringList::Delete(int32_t index) {
  if (!InBounds(index, items_.size())) throw EStringListError(IndexOutOfBounds(index));
  items_.erase(items_.begin() + index);
}

int32_t TStringList::IndexOf(const std::u16string& S) const {
  if (!sorted_) return TStrings::IndexOf(S);
  int32_t index = 0;
  return Find(S, index) ? index : -1;
}

void TStringList::SetSorted(bool sorted) {
  if (sorted && !sorted_) std::stable_sort(items_.begin(), items_.end(), TextLess);
  sorted_ = sorted;
}

bool TStringList::Find(const std::u16string& S, int32_t& index) const {
  // The first of equal items: an accepted duplicate goes in front of its equals.
  const auto at = std::lower_bound(items_.begin(), items_.end(), S, TextLess);
  index = static_cast<int32_t>(at - items_.begin());
  return at != items_.end() && CompareText(*at, S) == 0;
}

}  // namespace kep
