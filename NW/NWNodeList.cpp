/*
 * Each list keeps two sentinel nodes, m_head and m_tail, so every linked node has non-null
 * neighbours and splicing never tests for ends. A node's m_list records whose m_count to adjust
 * when it leaves, which lets Unlink, ReplaceWith and InsertBefore move nodes between lists and
 * keep every count right. At and Contains walk from m_head.m_next up to the tail sentinel.
 */
#include "NW/NWNodeList.h"

namespace NW {

NWNodeList::Node* NWNodeList::Node::Unlink() {
    NWNodeList* list = m_list;
    if (list == nullptr)
        return nullptr;
    // Read before clearing the links; for the last node this is the tail sentinel, i.e. the list's
    // End().
    Node* next = m_next;
    m_prev->m_next = m_next;
    m_next->m_prev = m_prev;
    m_next = nullptr;
    m_prev = nullptr;
    m_list = nullptr;
    --list->m_count;
    return next;
}

void NWNodeList::Node::ReplaceWith(Node* other) {
    if (other == nullptr || other == this)
        return;
    // Done before this node's neighbours are read: when other is one of them, Unlink has already
    // rewired m_prev/m_next around it. If other was in this same list, the count correctly ends
    // one lower.
    other->Unlink();
    NWNodeList* list = m_list;
    if (list == nullptr)
        return;
    other->m_prev = m_prev;
    other->m_next = m_next;
    other->m_list = list;
    m_prev->m_next = other;
    m_next->m_prev = other;
    m_next = nullptr;
    m_prev = nullptr;
    m_list = nullptr;
}

// An empty list is the two sentinels pointing at each other.
NWNodeList::NWNodeList() : m_count(0) {
    m_head.m_next = &m_tail;
    m_tail.m_prev = &m_head;
}

NWNodeList::~NWNodeList() {
    // The sentinels carry no list, so their own destructors unlink nothing.
    m_head.m_next = nullptr;
    m_tail.m_prev = nullptr;
}

NWNodeList::Node* NWNodeList::InsertBefore(Node* position, Node* node) {
    if (node == nullptr || position == nullptr)
        return nullptr;
    if (node == position)  // already in place
        return node;
    // Unlinking first means a node already in this list is moved, not counted twice.
    node->Unlink();
    node->m_prev = position->m_prev;
    node->m_next = position;
    node->m_list = this;
    position->m_prev->m_next = node;
    position->m_prev = node;
    ++m_count;
    return node;
}

NWNodeList::Node* NWNodeList::PopFront() {
    if (m_count == 0)
        return nullptr;
    Node* node = m_head.m_next;
    node->Unlink();
    return node;
}

NWNodeList::Node* NWNodeList::PopBack() {
    if (m_count == 0)
        return nullptr;
    Node* node = m_tail.m_prev;
    node->Unlink();
    return node;
}

void NWNodeList::Remove(Node* node) {
    if (node != nullptr)
        node->Unlink();
}

void NWNodeList::Replace(Node* oldNode, Node* newNode) {
    if (oldNode != nullptr)
        oldNode->ReplaceWith(newNode);
}

NWNodeList::Node* NWNodeList::At(int64_t index) const {
    // The walk costs index steps, e.g. At(2) follows m_next twice from the first node.
    if (index < 0 || index >= int64_t(m_count))
        return nullptr;
    Node* node = m_head.m_next;
    while (index-- > 0)
        node = node->m_next;
    return node;
}

bool NWNodeList::Contains(const Node* node) const {
    if (node == nullptr)
        return false;
    for (const Node* n = m_head.m_next; n != &m_tail; n = n->m_next)
        if (n == node)
            return true;
    return false;
}

}  // namespace NW
