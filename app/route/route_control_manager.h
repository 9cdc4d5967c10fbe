#pragma once

// RouteControlManager: the route history (back and forward between pages).
// Start-up shell: published first among the providers; the history itself
// comes with its own issue.

#include <QObject>
#include <QString>

class RouteControlManager : public QObject {
    Q_OBJECT
    Q_PROPERTY(QString curPageName READ curPageName NOTIFY changed)
public:
    static RouteControlManager *instance() {
        static RouteControlManager *m = new RouteControlManager();
        return m;
    }
    QString curPageName() const { return QString(""); }

signals:
    void changed();

private:
    RouteControlManager() = default;
};
