#pragma once

#include <QObject>
#include <QString>

namespace brenvo {

// A text that tells its listeners of every change; the controller owns one per input field.
class TextFieldModel : public QObject {
    Q_OBJECT

public:
    explicit TextFieldModel(QString text = {}, QObject *parent = nullptr)
        : QObject(parent)
        , m_text(std::move(text))
    {
    }

    const QString &text() const { return m_text; }
    void setText(const QString &text)
    {
        if (text == m_text)
            return;
        m_text = text;
        Q_EMIT changed();
    }
    void clear() { setText(QString()); }

Q_SIGNALS:
    void changed();

private:
    QString m_text;
};

} // namespace brenvo
