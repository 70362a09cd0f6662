#pragma once
// Intrusive doubly linked list with a count. The listed objects derive from NWNodeList::Node; a node is in
// at most one list at a time. No locking here: a list is guarded by whoever owns it.
#include <cstdint>

namespace NW {

class NWNodeList {
public:
    class Node {
    public:
        Node() : m_next(nullptr), m_prev(nullptr), m_list(nullptr) {}
        // Copying an object copies none of its links: the copy starts unlinked.
        Node(const Node&) : Node() {}
        Node& operator=(const Node&) { return *this; }
        // Leaving a list on destruction keeps its count honest.
        virtual ~Node() { Unlink(); }

        // The following node; the list's End() after the last one, null when unlinked.
        Node* Next() const { return m_next; }
        Node* Prev() const { return m_prev; }
        NWNodeList* List() const { return m_list; }
        bool IsLinked() const { return m_list != nullptr; }

        // Unlinks from the current list (nothing when in none); returns the node that followed.
        Node* Unlink();
        // Puts other in this node's place; other leaves its own list first, this node ends unlinked.
        void ReplaceWith(Node* other);

    private:
        friend class NWNodeList;
        Node* m_next;
        Node* m_prev;
        NWNodeList* m_list;
    };

    NWNodeList();
    NWNodeList(const NWNodeList&) = delete;
    NWNodeList& operator=(const NWNodeList&) = delete;
    // Destroys only the sentinels: the owner removes or deletes every node first.
    virtual ~NWNodeList();

    // Links node before position (which must be in this list or be End()); a node in any list is
    // unlinked from it first. Null does nothing. Returns node.
    Node* InsertBefore(Node* position, Node* node);
    Node* PushBack(Node* node) { return InsertBefore(&m_tail, node); }
    Node* PushFront(Node* node) { return InsertBefore(m_head.m_next, node); }
    Node* PopFront();
    Node* PopBack();
    // Unlinks node from whatever list it is in.
    static void Remove(Node* node);
    void Replace(Node* oldNode, Node* newNode);

    Node* Begin() const { return m_head.m_next; }
    Node* End() const { return const_cast<Node*>(&m_tail); }
    Node* Front() const { return m_count ? m_head.m_next : nullptr; }
    Node* Back() const { return m_count ? m_tail.m_prev : nullptr; }
    uint32_t GetCount() const { return m_count; }
    bool IsEmpty() const { return m_count == 0; }
    // The node at index counted from the first, or null when there is none.
    Node* At(int64_t index) const;
    bool Contains(const Node* node) const;

private:
    Node m_head;
    Node m_tail;
    uint32_t m_count;
};

// Typed access over NWNodeList; T derives from NWNodeList::Node.
template <class T>
class TNodeList : public NWNodeList {
public:
    TNodeList() = default;
    virtual ~TNodeList() = default;

    T* InsertBefore(Node* position, T* node) { return Cast(NWNodeList::InsertBefore(position, node)); }
    T* PushBack(T* node) { return Cast(NWNodeList::PushBack(node)); }
    T* PushFront(T* node) { return Cast(NWNodeList::PushFront(node)); }
    T* PopFront() { return Cast(NWNodeList::PopFront()); }
    T* PopBack() { return Cast(NWNodeList::PopBack()); }
    T* Front() const { return Cast(NWNodeList::Front()); }
    T* Back() const { return Cast(NWNodeList::Back()); }
    T* At(int64_t index) const { return Cast(NWNodeList::At(index)); }
    // The node after node in this list, or null after the last one.
    T* NextOf(const T* node) const {
        Node* next = static_cast<const Node*>(node)->Next();
        return (next == nullptr || next == End()) ? nullptr : static_cast<T*>(next);
    }

    // Range-for support. Removing the current node while iterating is not allowed: take NextOf first.
    class iterator {
    public:
        explicit iterator(Node* node) : m_node(node) {}
        T* operator*() const { return static_cast<T*>(m_node); }
        iterator& operator++() {
            m_node = m_node->Next();
            return *this;
        }
        bool operator!=(const iterator& other) const { return m_node != other.m_node; }
        bool operator==(const iterator& other) const { return m_node == other.m_node; }

    private:
        Node* m_node;
    };
    iterator begin() const { return iterator(Begin()); }
    iterator end() const { return iterator(End()); }

private:
    static T* Cast(Node* node) { return node ? static_cast<T*>(node) : nullptr; }
};

}  // namespace NW
