// A check box whose text wraps onto more lines when the page is narrower than the text, so a long
// choice ("Reboot the computer ...") shows whole in any language. Lives on a wizard page; GUI thread.
#pragma once

#include <QCheckBox>

namespace tv {

class WrapCheckBox final : public QCheckBox {
    Q_OBJECT
public:
    explicit WrapCheckBox(const QString& text, QWidget* parent = nullptr);

    QSize sizeHint() const override;
    QSize minimumSizeHint() const override;
    bool hasHeightForWidth() const override { return true; }
    int heightForWidth(int width) const override;

protected:
    void paintEvent(QPaintEvent* e) override;
    bool hitButton(const QPoint& pos) const override;

private:
    // Room the indicator and its gap take left of the text.
    int text_left() const;
    QRect text_rect(int width) const;
};

} // namespace tv
